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
