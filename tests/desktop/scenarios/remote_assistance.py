"""Remote assistance: alice asks bob to look at her screen (远程协助 in her
chat window); bob accepts in his chat view, and his viewer window shows
alice's screen, also after her screen changes. Bob closes the viewer: the
sharing ends on both sides, and each chat view says so."""

from desk.client import alice_and_bob, click_words, logged_in, open_chat, press, view_text
from desk.scenario import ScenarioFailed, wait_for
from desk.xdisplay import coarse_difference

# Desktop colours that tell the two screens apart in a picture.
ALICES_DESK = (200, 40, 160)
BOBS_DESK = (20, 110, 90)
GRID = (16, 12)


def viewer_window(bob, timeout=60):
    """Bob's viewer: the window that holds the picture display."""
    def look():
        for w in bob.windows():
            if w.find(name="VideoDisp", showing=True) is not None:
                return w
        return None

    return wait_for("bob's viewer window", look, timeout)


def shown_part(bob, viewer):
    """The part of the sharer's picture that bob's viewer shows on his
    screen, as (rect on bob's screen, rect of the display): the display
    intersected with the scroll area's viewport."""
    disp = viewer.find(name="VideoDisp", showing=True)
    port = viewer.find(name="qt_scrollarea_viewport", showing=True)
    if disp is None or port is None:
        return None
    dx, dy, dw, dh = disp.extents()
    px, py, pw, ph = port.extents()
    x0, y0 = max(dx, px), max(dy, py)
    x1, y1 = min(dx + dw, px + pw), min(dy + dh, py + ph)
    if x1 - x0 < 100 or y1 - y0 < 100:
        return None
    return (x0, y0, x1 - x0, y1 - y0), (dx, dy, dw, dh)


def pictures(alice, bob, viewer):
    """(what bob's viewer shows, the same part of alice's screen), both
    shrunk to one coarse grid of mean colours."""
    part = shown_part(bob, viewer)
    if part is None:
        return None
    (x, y, w, h), (dx, dy, dw, dh) = part
    sx, sy = alice.screen.width / dw, alice.screen.height / dh
    seen = bob.screen.grab(x, y, w, h).coarse(*GRID)
    shared = alice.screen.grab(round((x - dx) * sx), round((y - dy) * sy),
                               round(w * sx), round(h * sy)).coarse(*GRID)
    return seen, shared


def cells_alike(a, b, tolerance=28):
    """The share of grid cells whose mean colours are alike."""
    close = sum(1 for ca, cb in zip(a, b) if sum(abs(x - y) for x, y in zip(ca, cb)) / 3 <= tolerance)
    return close / len(a)


def wait_viewer_shows(alice, bob, viewer, what, timeout=60):
    """Waits until bob's viewer shows alice's screen as it is now; returns
    alice's screen grid."""
    last = {}

    def check():
        got = pictures(alice, bob, viewer)
        if got is None:
            return None
        seen, shared = got
        last["alike"] = cells_alike(seen, shared)
        last["diff"] = coarse_difference(seen, shared)
        return shared if last["alike"] >= 0.9 else None

    try:
        return wait_for(what, check, timeout)
    except ScenarioFailed as e:
        raise ScenarioFailed(f"{e}; last look: {last}") from None


def run(s):
    alice, bob = alice_and_bob(s)
    alice.screen.set_background(ALICES_DESK)
    bob.screen.set_background(BOBS_DESK)
    logged_in(alice)
    logged_in(bob)

    # Alice invites bob to look at her screen.
    chat = open_chat(alice, "鲍勃")
    press(alice, alice.find("the 远程协助 button", root=chat, role="push button", name="远程协助"),
          until=lambda: "您已邀请 鲍勃 开始远程桌面" in view_text(chat), timeout=15)

    # The invitation waits in bob's chat window with alice; he accepts it.
    bobs = open_chat(bob, "爱丽丝")
    wait_for("bob's view showing alice's invitation",
             lambda: "爱丽丝 邀请您开始远程桌面" in view_text(bobs), 30)
    click_words(bob, bobs, "接受")
    wait_for("bob's view saying he looks at alice's screen",
             lambda: "正在与 爱丽丝 进行远程桌面对话" in view_text(bobs), 30)
    wait_for("alice's view saying bob accepted",
             lambda: "鲍勃 接受了您的远程桌面邀请。" in view_text(chat)
             and "正在与 鲍勃 进行远程桌面对话" in view_text(chat), 30)

    # Bob's viewer shows alice's screen: her desk colour and her windows
    # where they are on her screen.
    viewer = viewer_window(bob)
    before = wait_viewer_shows(alice, bob, viewer, "bob's viewer showing alice's screen", 90)
    part = shown_part(bob, viewer)[0]
    s.shot(alice, "sharing")
    s.shot(bob, "viewing", rect=part)
    if bob.screen.grab(*part).share(BOBS_DESK, tolerance=20) > 0.05:
        raise ScenarioFailed("bob's viewer shows his own desk instead of alice's screen")

    # Alice opens her message archive: a large window comes up on her
    # screen, and bob's viewer follows.
    press(alice, alice.find("the archive button", root=chat, role="push button", name="聊天记录"))
    alice.window(contains="消息", timeout=30)
    after = wait_viewer_shows(alice, bob, viewer, "bob's viewer showing alice's archive window", 90)
    if cells_alike(before, after) > 0.9:
        raise ScenarioFailed("alice's screen did not change when her archive window came up")
    s.shot(bob, "viewing-archive", rect=shown_part(bob, viewer)[0])

    # Bob closes the viewer: the sharing ends on both sides. (Found again:
    # an accessible object read long ago may have been replaced.)
    viewer = viewer_window(bob)
    x, y = wait_for("the place of bob's viewer", lambda: viewer.extents() and viewer.centre(), 15)
    if not bob.screen.close_window_at(x, y):
        raise ScenarioFailed("no window to close under bob's viewer")
    wait_for("bob's viewer gone", lambda: not any(
        w.find(name="VideoDisp", showing=True) for w in bob.windows()), 30)
    wait_for("bob's view marking the session ended",
             lambda: "进行远程桌面对话... 结束 。（已结束）" in view_text(bobs), 30)
    wait_for("alice's view saying bob ended it",
             lambda: "鲍勃 结束了远程桌面。" in view_text(chat)
             and "进行远程桌面对话... 结束 。（已结束）" in view_text(chat), 30)
    # Only the peer's end gets a line: bob's own view has none.
    if "结束了远程桌面" in view_text(bobs):
        raise ScenarioFailed("bob's view reports his own end as the peer's")
    s.shot(alice, "ended")
    s.shot(bob, "ended")
