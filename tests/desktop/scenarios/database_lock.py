"""Another program writes the client's database: while it holds data/Client.db's
write lock, alice opens bob's chat and clicks 快捷短语. The windows keep
answering and the menu reads 正在读取…; once the other program commits,
the five default phrases show. Then alice sends bob a line, opens her
message manager and searches while the other program holds the lock again:
the manager reads 正在查找… with its search button off, and shows the line
once the other program commits."""

import os
import sqlite3

from desk.client import logged_in, open_chat, popup_menu, send_line
from desk.scenario import wait_for

READING = "正在读取…"
SEARCHING = "正在查找…"
LINE = "kept while the file is locked"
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
    alice.screen.key("Escape")
    wait_for("alice's quick-phrase menu closed", lambda: not menu.showing, 10)

    search_under_lock(s, alice, chat)


def grid_texts(viewer):
    """The texts of the message manager's grid cells as shown."""
    return [c.text() for c in viewer.walk() if c.role == "table cell" and c.showing]


def search_under_lock(s, alice, chat):
    send_line(alice, chat, LINE)
    alice.click(alice.find("the archive button", root=chat, role="push button", name="聊天记录"))
    viewer = alice.window(contains="消息管理器", timeout=30)
    wait_for("alice's message manager listing the line",
             lambda: LINE in grid_texts(viewer), 30)
    find = alice.find("the search button", root=viewer, role="push button", name="查找")

    other = sqlite3.connect(os.path.join(alice.appdir, "data", "Client.db"), isolation_level=None)
    try:
        other.execute("BEGIN IMMEDIATE")
        alice.click(find)
        wait_for("正在查找… in alice's message manager, its search button off",
                 lambda: viewer.find(role="label", name=SEARCHING, showing=True) is not None
                 and not find.enabled, 15)
        s.shot(alice, "searching")
        # The window goes on: the keyword box takes the focus and text.
        # The keyword box is the text box of the search bar, the topmost one.
        box = min((n for n in viewer.walk() if n.role == "text" and n.showing),
                  key=lambda n: n.extents()[1])
        alice.click(box)
        alice.screen.type("kept")
        wait_for("the keyword typed while the search waits", lambda: "kept" in box.text(), 10)
        assert not find.enabled, "the search button came back while the lock was held"
        other.execute("COMMIT")
    finally:
        other.close()

    wait_for("the search's result in alice's message manager", lambda: find.enabled
             and LINE in grid_texts(viewer) and not viewer.find(name=SEARCHING, showing=True), 30)
    alice.find("the page label", root=viewer, role="label", name="当前第1/1页")
    s.shot(alice, "found")
