"""Steps in the messenger client that many scenarios take."""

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


def menu_path(person, window, *names, timeout=15):
    """Opens a menu by clicks along `names` (the menu bar's item first) and
    clicks the last item."""
    node = person.find(f"the menu {names[0]}", root=window, role="menu item", name=names[0],
                       timeout=timeout)
    person.click(node)
    for name in names[1:]:
        item = person.find(f"the menu item {name}", role="menu item", name=name, timeout=timeout)
        person.click(item)


_watch = None


def context_menu(person, x, y, timeout=15):
    """Right-clicks at (x, y) and returns the popup menu that opens: the
    pointer moves onto it, and the item it rests on takes the focus."""
    global _watch
    from . import a11y
    import time

    if _watch is None:
        _watch = a11y.FocusWatch()
    _watch.pump()
    _watch.seen.clear()
    person.screen.click(x, y, button=3)
    deadline = time.monotonic() + timeout
    offsets = ((24, 10), (24, -10), (-24, 10), (-24, -10))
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
