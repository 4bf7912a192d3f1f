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


def application(pid, timeout=30):
    """The accessible application of process `pid` once it has registered."""
    _init()
    deadline = time.monotonic() + timeout
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None:
                continue
            try:
                if app.get_process_id() == pid:
                    app.set_cache_mask(Atspi.Cache.NONE)
                    return Node(app)
            except Exception:
                continue
        if time.monotonic() > deadline:
            raise TimeoutError(f"process {pid} has no accessible application")
        time.sleep(0.2)
