"""Notices: bob goes offline and comes back; alice's sliding notices tell
her, and a click on the notice's picture opens her chat with bob."""

from desk.client import alice_and_bob, choose, logged_in, main_window
from desk.scenario import wait_for


def notice_of(person, text):
    """The shown sliding notice window holding a label `text`."""
    def look():
        for w in person.app.children():
            if w.showing and w.find(role="label", name=text, showing=True) is not None:
                return w
        return None
    return wait_for(f"{person.login}'s notice {text!r}", look, 30)


def run(s):
    alice, bob = alice_and_bob(s)
    logged_in(alice)
    bobs_main = logged_in(bob)

    choose(bob, bobs_main, "菜单(M)", "状态(M)", "下线")
    notice = notice_of(alice, "下线了！")
    s.shot(alice, "offline-notice")
    choose(bob, bobs_main, "菜单(M)", "状态(M)", "上线")
    notice = notice_of(alice, "上线了！")
    s.shot(alice, "online-notice")

    # The notice's picture is its background: a click beside the texts,
    # once it has slid into place.
    last = [None]

    def settled():
        now = notice.extents()
        done = now == last[0] and now[3] > 0
        last[0] = now
        return done

    wait_for("the notice in its place", settled, 15, interval=0.3)
    x, y, w, h = notice.extents()
    alice.screen.click(x + 6, y + h - 6)
    chat = alice.window(contains="鲍勃", timeout=20)
    wait_for("alice's chat with bob in front", lambda: chat.showing, 10)
    s.shot(alice, "chat")
    main_window(alice)
