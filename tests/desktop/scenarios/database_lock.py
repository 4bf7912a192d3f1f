"""Another program writes the client's database: while it holds data/Client.db's
write lock, alice opens bob's chat and clicks 快捷短语. The windows keep
answering and the menu reads 正在读取…; once the other program commits,
the five default phrases show."""

import os
import sqlite3

from desk.client import logged_in, open_chat, popup_menu
from desk.scenario import wait_for

READING = "正在读取…"
PHRASES = ("你好!", "最近一切可好", "很高兴认识你", "非常感谢您的支持", "希望有机会合作")


def names(menu):
    """The names of a menu's items."""
    return {c.name for c in menu.children()}


def run(s):
    s.start_server()
    alice = s.person("alice")
    alice.start()
    logged_in(alice)

    # The other program: a write transaction on the file, as the sqlite3
    # shell's BEGIN IMMEDIATE takes it.
    other = sqlite3.connect(os.path.join(alice.appdir, "data", "Client.db"), isolation_level=None)
    try:
        other.execute("BEGIN IMMEDIATE")
        chat = open_chat(alice, "鲍勃")
        button = alice.find("the quick-phrase button", root=chat, name="快捷短语",
                            pred=lambda n: n.role in ("push button", "button"))
        x, y, w, h = button.extents()
        # The menu opens below the tool bar, at the button's left edge.
        menu = popup_menu(alice, x + 10, y + h + 20, lambda: alice.click(button))
        wait_for("正在读取… in alice's quick-phrase menu", lambda: READING in names(menu), 15)
        s.shot(alice, "reading")
        # Still held: the menu keeps saying so, and no phrase came.
        assert not set(PHRASES) & names(menu), names(menu)
        other.execute("COMMIT")
    finally:
        other.close()

    wait_for("the five phrases in alice's menu", lambda: set(PHRASES) <= names(menu), 30)
    assert READING not in names(menu)
    s.shot(alice, "phrases")
