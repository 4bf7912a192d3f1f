"""Chat: alice types a line and sends it with Ctrl+Enter; bob's notice shows
it, and his chat window, which a click on the notice brings forward, shows
it; both see it in their message archive's viewer."""

import time

from desk.scenario import ScenarioFailed, wait_for

TEXT = "Hello bob, the build is green 42"


def open_chat(person, nickname):
    """Double-clicks a contact in the main window's tree; returns the chat
    window that opens."""
    person.window(contains="Zarvelin", timeout=90)
    item = person.find(f"{nickname} in the contact tree", role="table cell", contains=nickname)
    person.click(item, double=True)
    return person.window(contains=nickname, timeout=30)


def view_text(chat):
    """What the chat window's conversation view reads."""
    views = [n for n in chat.walk() if n.role in ("label", "text", "document text", "document frame")
             and n.showing and n.extents() and n.extents()[3] > 100]
    return "\n".join(v.text() for v in views)


def input_box(chat):
    boxes = [n for n in chat.walk() if n.role == "text" and n.showing]
    if not boxes:
        raise ScenarioFailed("the chat window shows no input box")
    return boxes[-1]


def run(s):
    s.start_server()
    alice = s.person("alice")
    bob = s.person("bob")
    alice.start()
    bob.start()
    bob.window(contains="Zarvelin", timeout=90)
    chat = open_chat(alice, "鲍勃")
    box = input_box(chat)
    alice.click(box)
    alice.screen.type(TEXT)
    wait_for("the typed text in alice's input box", lambda: TEXT in box.text(), 10)
    alice.screen.key("Control_L", "Return")
    wait_for("alice's own view showing her line", lambda: TEXT in view_text(chat), 15)
    wait_for("alice's input box emptied by the send", lambda: TEXT not in box.text(), 10)
    s.shot(alice, "sent")

    # Bob's chat window waits hidden; a sliding notice shows the line, and
    # a click on it brings the window forward.
    line = bob.find("the notice of alice's line", role="label", name=TEXT, timeout=20)
    s.shot(bob, "notice")
    bob.click(line)
    bobs = bob.window(contains="爱丽丝", timeout=20)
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
