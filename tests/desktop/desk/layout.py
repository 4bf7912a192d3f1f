"""What a person notices about a window's layout: tool bar buttons hidden
behind an overflow button, pushed out of sight or cut by the edge of what
holds them, texts cut short with an ellipsis, and texts in a script the
chosen language does not use."""

import re

# Han characters, CJK punctuation and full-width forms.
_CJK = re.compile(r"[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]")


def has_cjk(text):
    return bool(_CJK.search(text))


def _inside(inner, outer):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


def _overlap(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


def _walk_with_ancestors(node, ancestors=()):
    yield node, ancestors
    for child in node.children():
        yield from _walk_with_ancestors(child, ancestors + (node,))


def tool_bar_faults(window):
    """The faults a person sees in the tool bars of `window`, as lines of
    text (empty when there are none):
    - a shown tool bar holds a shown button without a name: the overflow
      ("››") button, behind which the buttons that did not fit are hidden;
    - a button without on-screen extents, or not wholly inside its tool
      bar, its window and every panel that holds it (a clipped button: its
      text is cut);
    - a button whose text ends in an ellipsis;
    - two shown tool bars of the window that overlap, so one hides the
      other's buttons."""
    faults = []
    bars = []
    for node, ancestors in _walk_with_ancestors(window):
        if node.role != "tool bar" or not node.showing:
            continue
        bar = node.extents()
        if not bar or bar[2] <= 0 or bar[3] <= 0:
            continue
        buttons = [b for b in node.children() if b.role == "push button" and b.showing]
        if not buttons:
            continue
        names = [b.name for b in buttons if b.name]
        label = "tool bar " + "/".join(names[:3])
        bars.append((label, bar))
        holders = [a for a in ancestors if a.extents() and a.role != "application"]
        for b in buttons:
            ext = b.extents()
            if not b.name:
                faults.append(f"{label}: an overflow button hides items that do not fit")
                continue
            if not ext or ext[2] <= 0 or ext[3] <= 0:
                faults.append(f"{label}: {b.name!r} has no on-screen extents")
                continue
            if not _inside(ext, bar):
                faults.append(f"{label}: {b.name!r} {ext} sticks out of its tool bar {bar}")
            for holder in holders:
                h = holder.extents()
                if h[2] > 0 and h[3] > 0 and not _inside(ext, h):
                    faults.append(f"{label}: {b.name!r} {ext} is cut by its "
                                  f"{holder.role} {holder.name!r} {h}")
                    break
            if b.name.rstrip().endswith(("...", "\u2026")):
                faults.append(f"{label}: {b.name!r} is cut short")
    for i, (la, a) in enumerate(bars):
        for lb, b in bars[i + 1:]:
            if _overlap(a, b):
                faults.append(f"{la} {a} and {lb} {b} overlap")
    return faults


def untranslated(nodes, keep=()):
    """The texts among `nodes` that still hold CJK characters once the
    strings in `keep` (texts of people: nicknames, messages) are taken out;
    as "role 'text'" lines."""
    out = []
    for n in nodes:
        text = n.name
        for k in keep:
            text = text.replace(k, "")
        if has_cjk(text):
            out.append(f"{n.role} {n.name!r}")
    return out
