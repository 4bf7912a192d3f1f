"""What a person sees of video and voice calls in the client."""

from .scenario import ScenarioFailed, wait_for


def camera(colour):
    """The fake camera setting whose picture is mostly `colour`."""
    return "fake#%02x%02x%02x" % colour


def panel_shows(person, chat, panel, colour, label, moving=True):
    """Waits until the named panel shows a picture mostly of `colour` that,
    when `moving`, moves between two looks; returns the last look."""
    def looks_right():
        node = chat.find(name=panel, showing=True)
        if node is None:
            return None
        x, y, w, h = node.extents()
        if w < 40 or h < 30:
            return None
        first = person.screen.grab(x, y, w, h)
        if first.share(colour, tolerance=70) < 0.4:
            return None
        return node

    # Generous: on a small, busy machine two sanitizer-built clients start
    # their cameras and codecs slowly.
    node = wait_for(f"{person.login}'s {panel} showing the {label} picture", looks_right, 90)
    first = person.pixels(node)
    if not moving:
        return first
    wait_for(f"{person.login}'s {panel} picture moving",
             lambda: person.pixels(node).difference(first) > 1.0, 30)
    return person.pixels(node)


def look(chat):
    """What a chat window shows of its panels and call controls: the roles
    and names of its shown widgets."""
    names = set()
    for n in chat.walk():
        if n.showing and n.name and n.role in ("push button", "label", "filler", "image",
                                               "slider", "panel"):
            names.add((n.role, n.name))
    return names


def wait_reset(s, people, before):
    """Waits until each (person, chat window) shows again what `before`
    (by login) recorded before the call; says what differs if not."""
    for person, window in people:
        def reset(window=window, was=before[person.login]):
            now = look(window)
            return now == was and now
        try:
            wait_for(f"{person.login}'s chat window back to its look before the call", reset, 45)
        except ScenarioFailed:
            now = look(window)
            raise ScenarioFailed(f"{person.login}'s window after the call differs: shown now "
                                 f"{sorted(now - before[person.login])}, gone "
                                 f"{sorted(before[person.login] - now)}")
        s.shot(person, "after")
