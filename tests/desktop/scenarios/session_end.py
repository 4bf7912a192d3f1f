"""Session end with a dialog open: with a message box open in a chat window
the client gets SIGTERM; it ends by itself with status 0 within 10 s, and
what it archived just before is in the archive when it starts again."""

import signal
import subprocess

from desk.client import logged_in, open_chat, send_line
from desk.scenario import ScenarioFailed, wait_for

TEXT = "Archived before the end 7"


def run(s):
    s.start_server()
    alice = s.person("alice")
    alice.start()
    logged_in(alice)
    chat = open_chat(alice, "鲍勃")
    send_line(alice, chat, TEXT)

    # Sending an empty input opens a message box over the chat window.
    alice.click(alice.find("the send button", root=chat, role="push button", name="确认发送"))
    alice.find("the empty-message box", role="label", name="消息内容不能为空！", timeout=20)
    s.shot(alice, "box")

    alice.proc.send_signal(signal.SIGTERM)
    try:
        status = alice.proc.wait(10)
    except subprocess.TimeoutExpired:
        raise ScenarioFailed("the client did not end within 10 s of SIGTERM with a box open")
    if status != 0:
        raise ScenarioFailed(f"the client ended with status {status}, not 0")

    # Started again, the archive shows the line sent before the end.
    alice.start()
    logged_in(alice)
    chat = open_chat(alice, "鲍勃")
    alice.click(alice.find("the archive button", root=chat, role="push button", name="聊天记录"))
    viewer = alice.window(contains="消息", timeout=20)
    wait_for("the archive viewer listing the line sent before the end",
             lambda: any(TEXT in n.text() for n in viewer.walk() if n.showing), 20)
    s.shot(alice, "archive")
