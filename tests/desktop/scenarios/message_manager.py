"""Message manager: alice opens "Velmaro管理器" from her client's menu; the
message manager comes up logged in as her (her row and her staff's in the
user list), lists her visitors' messages a page at a time, and its page
buttons move through the pages."""

from desk.client import choose, logged_in
from desk.scenario import wait_for

MESSAGES = 45  # alice's in the application server's demo data
PAGE = 20  # the page length at start


def page_state(person, frame):
    """The page label's text and the message list's rows (tuples of the
    cells' texts) as the window shows them."""
    label = person.find("the page label", root=frame, role="label", contains="当前第")
    view = person.find("the message list", root=frame, name="MessageView")
    cells = [c.text() for c in view.children() if c.role == "table cell"]
    rows = [tuple(cells[i:i + 4]) for i in range(0, len(cells), 4)]
    return label.text(), rows


def wait_page(person, frame, number, count, rows):
    """Waits until the label shows page `number` of `count` and the list
    holds `rows` rows; returns those rows."""
    want = f"当前第{number}/{count}页"
    state = wait_for(f"{want} with {rows} messages",
                     lambda: (lambda st: st if st[0] == want and len(st[1]) == rows else None)(
                         page_state(person, frame)), 30)
    return state[1]


def press(person, frame, name):
    person.click(person.find(f"the button {name}", root=frame, role="push button", name=name))


def run(s):
    s.start_server()
    s.start_appserver()
    alice = s.person("alice")
    alice.start()
    main = logged_in(alice)
    choose(alice, main, "菜单", "Velmaro管理器")

    # A program of its own, started by the client.
    manager = alice.companion("morvane")
    frame = alice.find("the message manager's window", root=manager, role="frame",
                       name="Velmaro管理器", timeout=60)
    users = alice.find("the user list", root=frame, name="LVUsers")
    mine = alice.find("alice's row", root=users, role="table cell", name="alice", timeout=30)
    alice.find("her staff's row", root=users, role="table cell", name="bob")
    s.shot(alice, "manager")

    alice.click(mine)
    press(alice, frame, "查询")
    pages = -(-MESSAGES // PAGE)
    first = wait_page(alice, frame, 1, pages, PAGE)
    s.shot(alice, "page-1")
    if not all(r[2] == "alice" or r[1] == "alice" for r in first):
        raise AssertionError(f"page 1 holds messages not to or from alice: {first}")

    press(alice, frame, "下一页")
    second = wait_page(alice, frame, 2, pages, PAGE)
    if set(second) & set(first):
        raise AssertionError("page 2 repeats rows of page 1")
    # A message chosen on the page shows its details below the list.
    time_, sender, receiver, content = second[0]
    view = alice.find("the message list", root=frame, name="MessageView")
    alice.click(next(c for c in view.children() if c.role == "table cell" and c.text() == time_))
    alice.find("the chosen message's sender", root=frame, role="label", name="发信人：" + sender)
    alice.find("the chosen message's receiver", root=frame, role="label",
               name="收件人：" + receiver)
    alice.find("the chosen message's text", root=frame,
               pred=lambda n: n.role == "text" and n.text() == content)
    s.shot(alice, "page-2")

    press(alice, frame, "尾页")
    last = wait_page(alice, frame, pages, pages, MESSAGES - (pages - 1) * PAGE)
    next_button = alice.find("the button 下一页", root=frame, role="push button", name="下一页")
    wait_for("下一页 disabled on the last page", lambda: not next_button.enabled, 10)
    if set(last) & (set(first) | set(second)):
        raise AssertionError("the last page repeats rows of earlier pages")

    press(alice, frame, "首页")
    again = wait_page(alice, frame, 1, pages, PAGE)
    if again != first:
        raise AssertionError("page 1 differs when shown again")
    s.shot(alice, "page-1-again")
