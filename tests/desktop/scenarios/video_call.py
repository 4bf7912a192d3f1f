"""Video call: alice presses 视频, bob accepts; each person's peer panel shows
the other's moving picture and the own preview the own; 结束 on one side
resets both windows to their look before the call."""

from desk.client import logged_in, open_chat
from desk.scenario import ScenarioFailed, wait_for

# Each fake camera draws a field of its person's colour with a moving square.
ALICE_COLOUR = (220, 40, 40)
BOB_COLOUR = (40, 60, 220)


def camera(colour):
    return "fake#%02x%02x%02x" % colour


def panel_shows(person, chat, panel, colour, label):
    """Waits until the named panel shows a picture mostly of `colour` that
    moves between two looks; returns the last look."""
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

    node = wait_for(f"{person.login}'s {panel} showing the {label} picture", looks_right, 40)
    first = person.pixels(node)
    def moved():
        return person.pixels(node).difference(first) > 1.0
    wait_for(f"{person.login}'s {panel} picture moving", moved, 10)
    return person.pixels(node)


def look(person, chat):
    """What the window's panels and buttons show: names of the shown widgets
    of the right-hand side and the call controls."""
    names = set()
    for n in chat.walk():
        if n.showing and n.name and n.role in ("push button", "label", "filler", "image",
                                               "slider", "panel"):
            names.add((n.role, n.name))
    return names


def run(s):
    s.start_server()
    alice = s.person("alice", camera=camera(ALICE_COLOUR))
    bob = s.person("bob", camera=camera(BOB_COLOUR))
    alice.start()
    bob.start()
    logged_in(bob)
    chat = open_chat(alice, "鲍勃")
    bobs = open_chat(bob, "爱丽丝")
    before = {p.login: look(p, w) for p, w in ((alice, chat), (bob, bobs))}
    s.shot(alice, "before")

    alice.click(alice.find("the 视频 button", root=chat, role="push button", name="视频"))
    accept = bob.find("bob's 接受视频", root=bobs, role="label", name="接受视频", timeout=40)
    s.shot(bob, "invited")
    bob.click(accept)

    # Each peer panel shows the other person's picture, each preview the own.
    panel_shows(alice, chat, "PnlYourCamera", BOB_COLOUR, "bob's")
    panel_shows(bob, bobs, "PnlYourCamera", ALICE_COLOUR, "alice's")
    panel_shows(alice, chat, "PnlMyCamera", ALICE_COLOUR, "own")
    panel_shows(bob, bobs, "PnlMyCamera", BOB_COLOUR, "own")
    s.shot(alice, "call")
    s.shot(bob, "call")

    # 结束 on alice's side ends the call on both.
    alice.click(alice.find("alice's 结束视频", root=chat, role="label", name="结束视频"))
    for person, window in ((alice, chat), (bob, bobs)):
        def reset(person=person, window=window):
            now = look(person, window)
            return now == before[person.login] and now
        try:
            wait_for(f"{person.login}'s chat window back to its look before the call", reset, 20)
        except ScenarioFailed:
            now = look(person, window)
            raise ScenarioFailed(f"{person.login}'s window after the call differs: shown now "
                                 f"{sorted(now - before[person.login])}, gone "
                                 f"{sorted(before[person.login] - now)}")
        s.shot(person, "after")
