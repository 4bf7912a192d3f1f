"""What a person reads off the screen's widgets, through AT-SPI: names,
roles, texts, states and screen extents of the programs' accessible
objects. The programs expose them on the scenario's session bus."""

import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

_initialised = False


def _init():
    global _initialised
    if not _initialised:
        Atspi.init()
        _initialised = True


class Node:
    """One accessible object."""

    def __init__(self, acc):
        self.acc = acc

    @property
    def name(self):
        try:
            return self.acc.get_name() or ""
        except Exception:
            return ""

    @property
    def role(self):
        try:
            return self.acc.get_role_name() or ""
        except Exception:
            return ""

    def states(self):
        try:
            st = self.acc.get_state_set()
            return {Atspi.StateType(s).value_nick for s in st.get_states()}
        except Exception:
            return set()

    @property
    def showing(self):
        return "showing" in self.states()

    @property
    def enabled(self):
        return "enabled" in self.states()

    def text(self):
        """The text a person reads in it: a text widget's content, else the
        name."""
        try:
            t = self.acc.get_text_iface()
            if t is not None:
                # Rich text views hand spaces out as no-break spaces.
                return t.get_text(0, -1).replace("\xa0", " ")
        except Exception:
            pass
        return self.name

    def value(self):
        try:
            v = self.acc.get_value_iface()
            return v.get_current_value() if v is not None else None
        except Exception:
            return None

    def extents(self):
        """(x, y, width, height) on the person's screen."""
        try:
            comp = self.acc.get_component_iface()
            if comp is None:
                return None
            e = comp.get_extents(Atspi.CoordType.SCREEN)
            return (e.x, e.y, e.width, e.height)
        except Exception:
            return None

    def text_extents(self, start, end):
        """(x, y, width, height) on the screen of the characters start..end-1
        of the text a person reads in it (None when it shows no text)."""
        try:
            t = self.acc.get_text_iface()
            if t is None:
                return None
            r = t.get_range_extents(start, end, Atspi.CoordType.SCREEN)
            return (r.x, r.y, r.width, r.height)
        except Exception:
            return None

    def centre(self):
        x, y, w, h = self.extents()
        return x + w // 2, y + h // 2

    def children(self):
        out = []
        try:
            n = self.acc.get_child_count()
        except Exception:
            return out
        for i in range(n):
            try:
                c = self.acc.get_child_at_index(i)
            except Exception:
                c = None
            if c is not None:
                out.append(Node(c))
        return out

    def walk(self, depth=60):
        stack = [(self, 0)]
        while stack:
            node, d = stack.pop()
            yield node
            if d < depth:
                kids = node.children()
                stack.extend((k, d + 1) for k in reversed(kids))

    def find_all(self, name=None, role=None, showing=None, contains=None, pred=None):
        out = []
        for n in self.walk():
            if name is not None and n.name != name:
                continue
            if contains is not None and contains not in n.name:
                continue
            if role is not None and n.role != role:
                continue
            if showing is not None and n.showing != showing:
                continue
            if pred is not None and not pred(n):
                continue
            out.append(n)
        return out

    def find(self, **kw):
        found = self.find_all(**kw)
        return found[0] if found else None

    def dump(self, depth=40):
        lines = []

        def rec(n, d):
            ext = n.extents()
            lines.append("  " * d + f"[{n.role}] {n.name!r} {ext} {'S' if n.showing else '-'}")
            if d < depth:
                for k in n.children():
                    rec(k, d + 1)

        rec(self, 0)
        return "\n".join(lines)


def _applications():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None:
            yield app


def _wait_application(what, match, timeout):
    _init()
    deadline = time.monotonic() + timeout
    while True:
        for app in _applications():
            try:
                if match(app):
                    app.set_cache_mask(Atspi.Cache.NONE)
                    return Node(app)
            except Exception:
                continue
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} has no accessible application")
        time.sleep(0.2)


class FocusWatch:
    """Records the objects that take the focus. Qt leaves popup menus out of
    its applications' window lists, so a context menu is found the way a
    screen reader finds it: its item under the pointer takes the focus."""

    def __init__(self):
        _init()
        from gi.repository import GLib
        self._ctx = GLib.MainContext.default()
        self.seen = []
        self._listener = Atspi.EventListener.new(self._on_event)
        self._listener.register("object:state-changed:focused")
        self._listener.register("object:state-changed:selected")

    def _on_event(self, event):
        if event.detail1 and event.source is not None:
            self.seen.append(Node(event.source))

    def pump(self, seconds=0.0):
        deadline = time.monotonic() + seconds
        while True:
            while self._ctx.iteration(False):
                pass
            if time.monotonic() >= deadline:
                return
            time.sleep(0.02)

    def close(self):
        self._listener.deregister("object:state-changed:focused")
        self._listener.deregister("object:state-changed:selected")


def application(pid, timeout=30):
    """The accessible application of process `pid` once it has registered."""
    return _wait_application(f"process {pid}", lambda app: app.get_process_id() == pid, timeout)


def _display_of(pid):
    """The X display a process shows its windows on."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        for entry in f.read().split(b"\0"):
            if entry.startswith(b"DISPLAY="):
                return entry[8:].decode()
    return None


def application_named(name, display, timeout=30):
    """The accessible application called `name` (a program's name) whose
    windows show on `display`: a program that another one started, which
    runs detached from its starter (the screen tells whose it is)."""
    def match(app):
        if app.get_name() != name:
            return False
        try:
            return _display_of(app.get_process_id()) == display
        except OSError:  # it ended meanwhile
            return False

    return _wait_application(f"{name} on display {display}", match, timeout)
