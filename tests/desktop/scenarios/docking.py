"""Docking: the main window dragged by its title panel to the left screen
edge slides out until a strip stays, and slides back when the pointer
touches that strip; the same again after the settings' 主窗口总在最前 is
switched the other way."""

from desk.client import choose, logged_in
from desk.scenario import wait_for


def left_edge(main):
    return main.extents()[0]


def touch_strip(alice, main):
    alice.screen.move(2, main.extents()[1] + 200)
    wait_for("the main window back at the left edge", lambda: left_edge(main) == 0, 15)


def drag_by_title(alice, main, dx):
    # The title panel's signature row is where a person grabs the window.
    sign = alice.find("alice's signature", root=main, role="label", name="今天也要加油")
    x, y = sign.centre()
    alice.screen.drag(x, y, x + dx, y)


def dock_and_return(s, alice, main, label):
    # Away from the edge first: there it stays where it is dropped.
    drag_by_title(alice, main, 300 - left_edge(main))
    wait_for("the main window dropped in the middle", lambda: left_edge(main) >= 250, 10)
    alice.screen.move(700, 700)
    # Then past the left edge; the pointer moves away and the window slides
    # out until a strip of it stays.
    drag_by_title(alice, main, -left_edge(main) - 60)
    alice.screen.move(700, 450)
    wait_for("the main window slid out to a strip at the left edge",
             lambda: left_edge(main) + main.extents()[2] <= 10, 15)
    wait_for("the strip at the left edge showing the window",
             lambda: alice.screen.grab(0, main.extents()[1] + 100, 5, 100)
             .share((0, 0, 0), tolerance=8) < 0.5, 10)
    s.shot(alice, f"docked-{label}")
    touch_strip(alice, main)
    s.shot(alice, f"back-{label}")


def run(s):
    s.start_server()
    alice = s.person("alice")
    alice.start()
    main = logged_in(alice)
    dock_and_return(s, alice, main, "first")

    # The switch the other way in the settings (the pointer stays on the
    # window on its way through the menu, so it does not slide out).
    choose(alice, main, "菜单(M)", "设置(T)", "系统设置(S)")
    name = "主窗口总在最前"
    front = alice.find(f"the {name} switch", role="check box", name=name, timeout=30)
    settings = next(w for w in alice.app.children() if w.showing and w.find(name=name))
    was = "checked" in front.states()
    alice.click(front)
    wait_for(f"{name} switched", lambda: ("checked" in front.states()) != was, 10)
    alice.click(alice.find("the settings' OK", root=settings, role="push button", name="确定"))
    wait_for("the settings closed", lambda: not settings.showing, 15)
    if left_edge(main) < 0:
        touch_strip(alice, main)
    dock_and_return(s, alice, main, "on-top" if not was else "not-on-top")
