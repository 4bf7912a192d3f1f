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


def view_text(chat):
    """What the chat window's conversation view reads."""
    views = [n for n in chat.walk() if n.role in ("label", "text") and n.showing
             and "Text" in n.acc.get_interfaces() and n.extents() and n.extents()[3] > 100]
    return "\n".join(v.text() for v in views)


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
