"""File transfer with resume, and a picture in a message: alice offers bob
a file (传文件); bob accepts into a place he picks in the save dialog and
interrupts once about a third has come; alice offers it again, bob accepts
and takes up the interrupted transfer (断点续传), which goes on from where it
stopped; the file he gets is the one she sent. Then alice cuts a piece of
her desk out of her screen (截屏) and sends it in a message: bob's view
shows the picture."""

import filecmp
import os
import re

from desk.client import (alice_and_bob, click_words, conversation_view, input_box, logged_in,
                         open_chat, press, type_file_name, view_text, words_place)
from desk.scenario import ScenarioFailed, wait_for

SIZE = 60 << 20  # large enough that a person can catch a third of it
NAME = "payload.bin"
ALICES_DESK = (40, 170, 60)
PROGRESS = re.compile(r"已传输 (\d+) (K|字节)，剩余 (\d+) (K|字节)")


def done_bytes(text):
    """Bytes done by the last progress line of a view, or None."""
    found = PROGRESS.findall(text)
    if not found:
        return None
    done, unit = found[-1][0], found[-1][1]
    return int(done) * (1024 if unit == "K" else 1)


def offer(alice, chat, path, nth):
    """Alice picks the file in the dialog of 传文件: her view shows her
    `nth` offer of it."""
    press(alice, alice.find("the 传文件 button", root=chat, role="push button", name="传文件"))
    type_file_name(alice, alice.window(contains="发送的文件", timeout=30), path)
    wait_for("alice's view offering the file",
             lambda: view_text(chat).count(f"您要给 鲍勃 发送文件：{path}") == nth, 30)


def accept(bob, bobs, target):
    """Bob accepts the newest offer and saves it at `target`."""
    click_words(bob, bobs, "接受", timeout=60)
    dialog = wait_for("bob's save dialog",
                      lambda: next((w for w in bob.windows() if w.role == "dialog"), None), 30)
    type_file_name(bob, dialog, target)


def run(s):
    alice, bob = alice_and_bob(s)
    sent = os.path.join(s.work, NAME)
    with open(sent, "wb") as f:
        f.write(os.urandom(SIZE))
    folder = os.path.join(s.work, "bob-downloads")
    os.makedirs(folder)
    target = os.path.join(folder, NAME)
    logged_in(alice)
    logged_in(bob)

    # Alice offers the file; bob's chat window with her holds the offer.
    chat = open_chat(alice, "鲍勃")
    offer(alice, chat, sent, 1)
    bobs = open_chat(bob, "爱丽丝")
    wait_for("bob's view showing alice's offer",
             lambda: f"爱丽丝 要给您发送文件：{NAME}（{SIZE // 1024} K）" in view_text(bobs), 30)
    accept(bob, bobs, target)

    # Bob rests the pointer on the 中断 link and clicks as soon as his view
    # shows a third of the file come.
    x, y = words_place(bob, bobs, "中断", 60)
    bob.screen.move(x, y)
    third = wait_for("bob's view showing a third of the file come",
                     lambda: (d := done_bytes(view_text(bobs))) is not None and d >= SIZE * 0.3
                     and d, 180, interval=0.05)
    bob.screen.click(x, y)
    wait_for("bob's view saying he interrupted",
             lambda: "您中断了此文件的传输" in view_text(bobs) and "已中断" in view_text(bobs), 30)
    wait_for("alice's view saying bob interrupted",
             lambda: "对方中断了此文件的传输" in view_text(chat)
             and f"鲍勃 中断了传输文件：{sent}" in view_text(chat), 30)
    s.shot(bob, "interrupted")
    s.shot(alice, "interrupted")
    if os.path.exists(target):
        raise ScenarioFailed("an interrupted file is already where bob saves it")

    # Alice offers it again; bob takes up where it stopped.
    offer(alice, chat, sent, 2)
    wait_for("bob's view showing the second offer",
             lambda: view_text(bobs).count(f"爱丽丝 要给您发送文件：{NAME}") == 2, 30)
    seen_before = len(PROGRESS.findall(view_text(bobs)))
    accept(bob, bobs, target)
    box = wait_for("the question to take up the interrupted transfer", lambda: next(
        (w for w in bob.windows() if w.find(contains="断点续传", showing=True)), None), 30)
    yes = bob.find("the question's Yes", root=box, role="push button",
                   pred=lambda n: n.name.replace("&", "") in ("Yes", "是"))
    press(bob, yes)
    came = f"您成功的从 爱丽丝 处接收了 {target}"
    resumed = wait_for("bob's view showing the resumed progress or the file come",
                       lambda: (len(PROGRESS.findall(view_text(bobs))) > seen_before
                                and done_bytes(view_text(bobs)))
                       or (came in view_text(bobs) and -1), 180)
    # The kept part counts: the progress starts near where it stopped. (On
    # a quick machine the rest may come before the view shows any progress
    # of the resumed transfer; then only the file itself tells.)
    if resumed != -1 and resumed < third - 1024 * 1024:
        raise ScenarioFailed(f"the resumed transfer started at {resumed} bytes, "
                             f"not near the {third} bytes that had come")
    wait_for("bob's view saying the file came", lambda: came in view_text(bobs), 240)
    wait_for("alice's view saying the file went",
             lambda: f"文件 {sent} 发送完毕" in view_text(chat), 30)
    s.shot(bob, "received")
    if not filecmp.cmp(sent, target, shallow=False):
        raise ScenarioFailed(f"bob's file ({os.path.getsize(target)} bytes) differs from "
                             f"alice's ({SIZE} bytes)")

    send_picture(s, alice, chat, bob, bobs)


def send_picture(s, alice, chat, bob, bobs):
    """Alice cuts a piece of her desk out of her screen and sends it in a
    message; bob's view shows it."""
    alice.screen.set_background(ALICES_DESK)
    before = {p.login: p.pixels(conversation_view(w)).share(ALICES_DESK, tolerance=40)
              for p, w in ((alice, chat), (bob, bobs))}
    press(alice, alice.find("the 截屏 button", root=chat, role="push button", name="截屏"))
    alice.find("the capture window's hint", role="label", contains="按住鼠标左键", timeout=30)
    # A stretch of desk right of her windows.
    alice.screen.drag(800, 200, 1000, 330)
    alice.find("the capture window's send hint", role="label", contains="发送当前选区", timeout=20)
    alice.screen.key("Return")
    box = input_box(chat)
    wait_for("the picture in alice's input box",
             lambda: alice.screen.grab(*box.extents()).share(ALICES_DESK, tolerance=40) > 0.05, 30)
    words = "my desk"
    alice.click(box)
    alice.screen.type(words)
    alice.screen.key("Control_L", "Return")
    wait_for("alice's view showing the sent line", lambda: words in view_text(chat), 30)

    def shown(person, window):
        seen = person.pixels(conversation_view(window)).share(ALICES_DESK, tolerance=40)
        return seen - before[person.login] > 0.05

    wait_for("alice's view showing the picture she sent", lambda: shown(alice, chat), 30)
    wait_for("bob's view showing the picture", lambda: shown(bob, bobs), 60)
    s.shot(bob, "picture", rect=conversation_view(bobs).extents())
