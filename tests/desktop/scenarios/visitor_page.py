"""Web visitor's page: visitor.html in the page host on the visitor's display
logs in with its Quillet and sends a line from its address (say=); the
visitor types another into the page. alice sees both in her chat window with
客户1000001, her reply shows on the page, and her 语音 opens the visitor's
"语音和视频" window."""

from desk.client import logged_in, open_chat, send_line, view_text
from desk.pages import start_site, start_visitor_page
from desk.scenario import wait_for


def page_text(visitor, window):
    """Every text the page shows, as the visitor's screen reader has it."""
    return "\n".join(n.name or "" for n in window.walk() if n.showing)


def run(s):
    s.start_server()
    site = start_site(s)
    alice = s.person("alice")
    alice.start()
    main = logged_in(alice)
    visitor = s.person("visitor", remember=False)
    start_visitor_page(s, visitor, site, say="你好，我想问一下价格")
    page = visitor.window(contains="在线客服", timeout=90)
    wait_for("the page showing its login", lambda: "已登录: 是" in page_text(visitor, page), 60)

    # The visitor types a line of its own into the page.
    line = visitor.find("the page's input", root=page, role="text")
    visitor.click(line)
    visitor.screen.type("how much is shipping?\n")
    wait_for("the page showing the typed line",
             lambda: "我: how much is shipping?" in page_text(visitor, page), 30)

    # alice's chat window with the visitor holds both lines.
    alice.find("客户1000001 in the tree", root=main, role="table cell", name="客户1000001")
    chat = open_chat(alice, "客户1000001")
    wait_for("alice's chat showing the visitor's lines",
             lambda: "你好，我想问一下价格" in view_text(chat)
             and "how much is shipping?" in view_text(chat), 40)
    s.shot(alice, "visitor-lines")

    # Her reply reaches the page.
    send_line(alice, chat, "please wait a moment")
    wait_for("the page showing alice's reply",
             lambda: "please wait a moment" in page_text(visitor, page), 40)
    s.shot(visitor, "reply")

    # Her 语音 opens the control's own "语音和视频" window on the visitor's
    # display, with 接受 and 取消.
    alice.click(alice.find("the 语音 button", root=chat, role="push button", name="语音"))
    av = visitor.window(name="语音和视频", timeout=40)
    visitor.find("the visitor's 接受", root=av, name="接受")
    visitor.find("the visitor's 取消", root=av, name="取消")
    s.shot(visitor, "voice-invitation")
