"""Registration: a person without an account makes one from the login
dialog ("用户注册", "检测用户名", "同意使用条款  注册"; a nickname typed in
Chinese), logs in with it, finds alice by her nickname 爱丽丝 and adds her by
her login name: the new account's tree holds alice, and alice's client
shows who added her. She adds him back from that notice: he joins her tree
and his client tells him."""

from desk.client import choose, dismiss, field, fill, logged_in, main_window, window_showing
from desk.scenario import wait_for

LOGIN = "newbie"
PASSWORD = "secret12"
NICKNAME = "新来的"


def register(newbie):
    """The registration window, from the login dialog, up to the server's
    answer; returns the login dialog."""
    login = newbie.window(contains="登陆", timeout=60)
    newbie.click(newbie.find("the button 用户注册", root=login, role="push button", name="用户注册"))
    form = newbie.window(name="用户注册")
    fill(newbie, field(newbie, form, "用户名："), LOGIN)
    newbie.click(newbie.find("the button 检测用户名", root=form, role="push button", name="检测用户名"))
    dismiss(newbie, window_showing(newbie, "该用户名可以用"))
    fill(newbie, field(newbie, form, "密码："), PASSWORD)
    fill(newbie, field(newbie, form, "确认密码："), PASSWORD)
    fill(newbie, field(newbie, form, "用户昵称："), NICKNAME)
    fill(newbie, field(newbie, form, "电子邮箱："), "newbie@example.com")
    newbie.s.shot(newbie, "registration-filled")
    newbie.click(newbie.find("the button to register", root=form, role="push button",
                             name="同意使用条款  注册"))
    answer = window_showing(newbie, f"注册用户{LOGIN}成功")
    newbie.s.shot(newbie, "registered")
    dismiss(newbie, answer)
    wait_for("the registration window closing", lambda: not form.showing, 15)
    return login


def log_in(newbie, login):
    name = newbie.find("the login name box", root=login, role="text")
    wait_for("the login dialog holding the new name", lambda: name.text() == LOGIN, 15)
    fill(newbie, field(newbie, login, "密码:"), PASSWORD)
    newbie.click(newbie.find("the button 确定", root=login, role="push button", name="确定"))
    return logged_in(newbie)


def find_alice(newbie, main):
    """Searches alice by her nickname on "高级查找"; returns the find
    window."""
    choose(newbie, main, "联系人", "添加联系人")
    find = newbie.window(name="添加好友")
    newbie.click(newbie.find("the page 高级查找", root=find, role="page tab", name="高级查找"))
    fill(newbie, field(newbie, find, "昵称："), "爱丽丝")
    # Ticked at first, the search finds only who is online.
    online = newbie.find("the box 在线", root=find, role="check box", name="在线")
    if "checked" not in online.states():
        raise AssertionError("在线 is not ticked when the find window opens")
    newbie.click(online)
    wait_for("在线 unticked", lambda: "checked" not in online.states(), 10)
    newbie.click(newbie.find("the button 高级查找", root=find, role="push button", name="高级查找"))
    newbie.find("alice in the results", root=find, role="table cell", name="alice", timeout=30)
    newbie.find("her nickname in the results", root=find, role="table cell", name="爱丽丝")
    newbie.s.shot(newbie, "found")
    return find


def add_alice(newbie, find):
    newbie.click(newbie.find("the page 添加好友", root=find, role="page tab", name="添加好友"))
    fill(newbie, field(newbie, find, "用户名："), "alice")
    newbie.click(newbie.find("the button 添加", root=find, role="push button", name="添加"))
    wait_for("the find window closing", lambda: not find.showing, 15)


def run(s):
    s.start_server()
    alice = s.person("alice")
    newbie = s.person(LOGIN, remember=False, auto_login=False)
    alice.start()
    newbie.start()

    login = register(newbie)
    main = log_in(newbie, login)
    logged_in(alice)
    find = find_alice(newbie, main)
    add_alice(newbie, find)

    # The new account's tree holds alice.
    newbie.find("爱丽丝 in the contact tree", root=main_window(newbie), role="table cell",
                contains="爱丽丝", timeout=30)
    s.shot(newbie, "alice-added")

    # Alice's client tells her who added her.
    notice = window_showing(alice, f"用户 {LOGIN} 已经把您加为好友")
    alice.find("the adder's login name", root=notice, role="label", name=LOGIN)
    s.shot(alice, "was-added")

    # She adds him back from the notice: he joins her tree under the
    # nickname he typed, and his client tells him, as one of his contacts
    # now, that she added him.
    alice.click(alice.find("the button 加为好友", root=notice, role="push button", name="加为好友"))
    wait_for("alice's notice closing", lambda: not notice.showing, 15)
    alice.find(f"{NICKNAME} in alice's contact tree", root=main_window(alice), role="table cell",
               contains=NICKNAME, timeout=30)
    s.shot(alice, "added-back")
    told = window_showing(newbie, "用户 alice 已经把您加为好友.")
    if told.name != "爱丽丝已经把您加为好友.":
        raise AssertionError(f"the notice to the new account is called {told.name!r}")
    s.shot(newbie, "told")
    newbie.click(newbie.find("the button 确定", root=told, role="push button", name="确定"))
    wait_for("the new account's notice closing", lambda: not told.showing, 15)
