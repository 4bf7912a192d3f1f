"""Steps in the messenger client that many scenarios take."""

import os

from .scenario import ScenarioFailed, wait_for


def main_window(person, timeout=90):
    """The main window once the client shows it."""
    return person.window(contains="Zarvelin", timeout=timeout)


def logged_in(person, timeout=90):
    """Waits until the main window shows the person's own line "(联机)"."""
    main = main_window(person, timeout)
    person.find("the own state 联机", root=main, role="label", contains="(联机)", timeout=timeout)
    return main


def open_chat(person, nickname):
    """Double-clicks a contact in the main window's tree; returns the chat
    window that opens."""
    main_window(person)
    item = person.find(f"{nickname} in the contact tree", role="table cell", contains=nickname)
    person.click(item, double=True)
    return person.window(contains=nickname, timeout=30)


def _views(chat):
    return [n for n in chat.walk() if n.role in ("label", "text") and n.showing
            and "Text" in n.acc.get_interfaces() and n.extents() and n.extents()[3] > 100]


def press(person, button, until=None, timeout=10):
    """Clicks a tool button as a person does: once the pointer over it
    lights it up. With `until` (what the click brings), a click that
    brought nothing within `timeout` seconds is given again, as a person
    clicks again on a button that did not take the first click (a window
    that has only just come up can miss it)."""
    x, y, w, h = button.extents()
    before = person.screen.grab(x, y, w, h)
    person.screen.move(x + w // 2, y + h // 2)
    try:
        wait_for(f"{button.name!r} lighting up under {person.login}'s pointer",
                 lambda: person.screen.grab(x, y, w, h).data != before.data, timeout)
    except ScenarioFailed:
        pass  # a button without a hover look
    for attempt in range(3):
        person.click(button)
        if until is None:
            return
        try:
            wait_for(f"what {button.name!r} brings", until, timeout)
            return
        except ScenarioFailed:
            if attempt == 2:
                raise


def view_text(chat):
    """What the chat window's conversation view reads."""
    return "\n".join(v.text() for v in _views(chat))


def conversation_view(chat):
    """The chat window's conversation view."""
    views = _views(chat)
    if not views:
        raise ScenarioFailed("the chat window shows no conversation view")
    return views[0]


def words_place(person, chat, words, timeout=20):
    """Where on the screen the conversation view shows the last `words`
    (a link such as 接受 in the newest box), once it shows them."""
    def place():
        view = conversation_view(chat)
        text = view.text()
        at = text.rfind(words)
        if at < 0:
            return None
        ext = view.text_extents(at, at + len(words))
        frame = view.extents()
        if not ext or ext[2] <= 0 or not frame:
            return None
        x, y = ext[0] + ext[2] // 2, ext[1] + ext[3] // 2
        # Only where the view shows it (not scrolled away).
        if not (frame[0] <= x < frame[0] + frame[2] and frame[1] <= y < frame[1] + frame[3]):
            return None
        return x, y

    return wait_for(f"{person.login}'s chat view showing {words!r}", place, timeout)


def click_words(person, chat, words, timeout=20):
    """Clicks the link `words` that the conversation view shows last."""
    x, y = words_place(person, chat, words, timeout)
    person.screen.click(x, y)


def input_box(chat):
    """The chat window's input box (the last editable text shown)."""
    boxes = [n for n in chat.walk() if n.role == "text" and n.showing]
    if not boxes:
        raise ScenarioFailed("the chat window shows no input box")
    return boxes[-1]


def send_line(person, chat, text):
    """Types a line into the input box and sends it with Ctrl+Enter."""
    box = input_box(chat)
    person.click(box)
    person.screen.type(text)
    wait_for(f"the typed text in {person.login}'s input box", lambda: text in box.text(), 10)
    person.screen.key("Control_L", "Return")
    wait_for(f"{person.login}'s own view showing the line", lambda: text in view_text(chat), 15)


def open_from_notice(person, text, chat_of):
    """Clicks the sliding notice that shows `text`; returns the chat window
    whose title names `chat_of` that it brings forward."""
    line = person.find(f"the notice showing {text!r}", role="label", name=text, timeout=20)
    person.click(line)
    return person.window(contains=chat_of, timeout=20)


_watch = None


def context_menu(person, x, y, timeout=15):
    """Right-clicks at (x, y) and returns the popup menu that opens: the
    pointer moves onto it, and the item it rests on takes the focus."""
    return popup_menu(person, x, y, lambda: person.screen.click(x, y, button=3), timeout)


def popup_menu(person, x, y, open_it, timeout=15):
    """Runs `open_it` (a click that pops a menu up near (x, y)) and returns
    the menu: the pointer moves onto it, and the item it rests on takes the
    focus, which names the menu."""
    global _watch
    from . import a11y
    import time

    if _watch is None:
        _watch = a11y.FocusWatch()
    _watch.pump()
    _watch.seen.clear()
    open_it()
    deadline = time.monotonic() + timeout
    offsets = ((24, 10), (24, -10), (-24, 10), (-24, -10), (40, 30), (40, 50))
    i = 0
    while time.monotonic() < deadline:
        dx, dy = offsets[i % len(offsets)]
        i += 1
        person.screen.move(x + dx, y + dy)
        _watch.pump(0.4)
        for node in reversed(_watch.seen):
            if node.role == "menu item":
                parent = node.acc.get_parent()
                if parent is not None:
                    return a11y.Node(parent)
    raise ScenarioFailed(f"no popup menu opened at {x},{y} for {person.login}")


def menu_item(person, menu, name, timeout=10):
    """The item `name` of an open popup menu."""
    return wait_for(f"the menu item {name}",
                    lambda: next((c for c in menu.children() if c.name == name), None), timeout)


def field(person, window, caption, timeout=30):
    """The text box that the caption beside it names (a label's buddy gives
    its text to the box)."""
    return person.find(f"the box {caption!r}", root=window,
                       pred=lambda n: n.name == caption and n.role in ("text", "password text"),
                       timeout=timeout)


def fill(person, box, text):
    """Clicks into a text box, types the text over what it held and, where
    the box shows it (not a password box), waits until it holds it."""
    person.click(box)
    wait_for(f"{person.login}'s box {box.name!r} taking the keys",
             lambda: "focused" in box.states(), 20)
    person.screen.key("Control_L", "a")
    person.screen.type(text)
    if box.role != "password text":
        wait_for(f"{text!r} in {person.login}'s box {box.name!r}",
                 lambda: box.text() == text, 20)


def choose(person, window, *path):
    """Clicks through a menu: the menu bar item of `window` whose text
    starts with path[0], then each item of the menus that open."""
    def item(text, root):
        return person.find(f"the menu item {text!r}", root=root,
                           pred=lambda n: n.name.startswith(text)
                           and n.role in ("menu", "menu item"))

    person.click(item(path[0], window))
    for text in path[1:]:
        person.click(item(text, None))


def window_showing(person, text, timeout=30):
    """The window that shows `text` somewhere in it (a message box's text,
    a notice's lines)."""
    def look():
        for w in person.windows():
            if any(text in n.text() for n in w.walk() if n.showing):
                return w
        return None

    return wait_for(f"{person.login}'s window showing {text!r}", look, timeout)


def dismiss(person, box):
    """Clicks a message box's one button and waits until it has gone."""
    button = person.find("the message box's button", root=box, role="push button")
    person.click(button)
    wait_for(f"{person.login}'s message box closing", lambda: not box.showing, 15)


def place_main_window(person, left, top, width=200, height=500):
    """Before the client starts: the main window opens where the person
    left it last time (client.ini [Main]), e.g. beside the chat windows,
    which open at 100, 100 and would hide it (there is no window manager to
    bring it forward)."""
    path = os.path.join(person.appdir, "client.ini")
    keys = (f"MainFormLeft={left}\r\nMainFormTop={top}\r\n"
            f"MainFormwidth={width}\r\nMainFormheight={height}\r\n").encode()
    try:
        with open(path, "rb") as f:
            old = f.read()
    except FileNotFoundError:
        old = b""
    if b"[Main]\r\n" in old:
        new = old.replace(b"[Main]\r\n", b"[Main]\r\n" + keys, 1)
    else:
        new = old + (b"" if not old or old.endswith(b"\n") else b"\r\n") + b"[Main]\r\n" + keys
    with open(path, "wb") as f:
        f.write(new)


def choose_menu_item(person, window, title, item, timeout=20):
    """Opens the menu `title` of a window's menu bar and clicks its item
    `item` (names as the person reads them, without the & marks)."""
    bar = person.find("the menu bar", root=window, role="menu bar", timeout=timeout)
    menu = person.find(f"the menu {title!r}", root=bar, role="menu item", name=title,
                       timeout=timeout)
    person.click(menu)
    entry = person.find(f"the item {item!r} of the menu {title!r}", role="menu item", name=item,
                        timeout=timeout)
    person.click(entry)


def type_file_name(person, dialog, path):
    """Types a path into a file dialog's file name box (the toolkit's own
    dialog: there is no desktop one on these screens) and confirms it."""
    box = person.find("the dialog's file name box", root=dialog, role="text", name="File name:")
    person.click(box)
    person.screen.key("Control_L", "a")
    person.screen.type(path)
    wait_for(f"the path in {person.login}'s file name box", lambda: box.text() == path, 15)
    person.screen.key("Return")
    wait_for(f"{person.login}'s file dialog closing", lambda: not dialog.showing, 20)


def alice_and_bob(s, alice_camera=None, bob_camera=None):
    """The stand-in server and the two demo people alice and bob, each at
    an own screen with the client started; returns (alice, bob)."""
    s.start_server()
    alice = s.person("alice", camera=alice_camera)
    bob = s.person("bob", camera=bob_camera)
    alice.start()
    bob.start()
    return alice, bob


def add_contact_by_login(person, main, login):
    """Adds `login` as a contact through the find window's page 添加好友, as
    a person does: 联系人 → 添加联系人, the login name, 添加; waits until the
    find window has closed."""
    choose(person, main, "联系人", "添加联系人")
    find = person.window(name="添加好友")
    person.click(person.find("the page 添加好友", root=find, role="page tab", name="添加好友"))
    fill(person, field(person, find, "用户名："), login)
    person.click(person.find("the button 添加", root=find, role="push button", name="添加"))
    wait_for(f"{person.login}'s find window closing", lambda: not find.showing, 15)
