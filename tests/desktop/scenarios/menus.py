"""Menus: 备注访客信息 in the contact tree's menu of a web visitor opens the
visitor note form; 备注商友信息 in the chat window's menu of the contact's
panel opens the user information at its remark page."""

from desk.client import context_menu, logged_in, menu_item, open_chat
from desk.scenario import wait_for


def run(s):
    s.start_server()
    alice = s.person("alice")
    alice.start()
    main = logged_in(alice)

    visitor = alice.find("the visitor 客户5001 in the tree", root=main, role="table cell",
                         name="客户5001")
    alice.click(visitor)
    menu = context_menu(alice, *visitor.centre())
    item = menu_item(alice, menu, "备注访客信息")
    wait_for("备注访客信息 enabled", lambda: item.enabled, 5)
    alice.click(item)
    alice.window(name="备注访客信息", timeout=20)
    s.shot(alice, "visitor-note")
    alice.screen.key("Escape")

    chat = open_chat(alice, "鲍勃")
    # The contact's panel: the upper of the two picture panels on the right.
    pictures = [n for n in chat.walk() if n.showing and n.role == "push button" and n.name == "资料"]
    top = min(pictures, key=lambda n: n.extents()[1])
    x, y, w, h = top.extents()
    menu = context_menu(alice, x + 60, y + 100)
    alice.click(menu_item(alice, menu, "备注商友信息"))

    def remark_page():
        for w in alice.app.children():
            if not w.showing or w is chat:
                continue
            # The remark page's own fields show, those of the first page not.
            tab = w.find(role="page tab", name="信息备注", showing=True)
            if tab is not None and w.find(role="label", contains="合作意向", showing=True):
                return w
        return None

    wait_for("the user information open at its 信息备注 page", remark_page, 20)
    s.shot(alice, "remark-page")
