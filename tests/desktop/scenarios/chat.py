"""Chat: alice types a line and sends it with Ctrl+Enter; bob's notice shows
it, and his chat window, which a click on the notice brings forward, shows
it; both see it in their message archive's viewer."""

from desk.client import (alice_and_bob, logged_in, open_chat, open_from_notice, send_line,
                         view_text)
from desk.scenario import wait_for

TEXT = "Hello bob, the build is green 42"


def run(s):
    alice, bob = alice_and_bob(s)
    logged_in(bob)
    chat = open_chat(alice, "鲍勃")
    send_line(alice, chat, TEXT)
    s.shot(alice, "sent")

    # Bob's chat window waits hidden; a sliding notice shows the line, and
    # a click on it brings the window forward.
    bobs = open_from_notice(bob, TEXT, "爱丽丝")
    wait_for("bob's chat window showing alice's line", lambda: TEXT in view_text(bobs), 15)
    s.shot(bob, "received")

    # Each archive holds the line: the viewer opened from the chat window.
    for person, window in ((alice, chat), (bob, bobs)):
        button = person.find("the archive button", root=window, role="push button", name="聊天记录")
        person.click(button)
        viewer = person.window(contains="消息", timeout=20)
        wait_for(f"{person.login}'s archive viewer listing the line",
                 lambda: any(TEXT in n.text() for n in viewer.walk() if n.showing), 20)
        s.shot(person, "archive")
