"""A virtual X display of one person: Xvfb, real input through XTest, and
the screen's pixels, as a person at that screen gives and sees them."""

import os
import struct
import subprocess
import time
import zlib

from Xlib import X, XK, display as xdisplay, protocol
from Xlib.ext import xtest

from .procs import detached


class Screen:
    """One Xvfb server and a connection to it."""

    def __init__(self, work, name, width=1280, height=900):
        self.name = name
        self.width = width
        self.height = height
        log = open(os.path.join(work, f"xvfb-{name}.log"), "wb")
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=log, stderr=log, preexec_fn=detached)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 20
        with os.fdopen(r, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise RuntimeError(f"Xvfb for {name} did not start")
        self.display = ":" + number.decode().strip()
        self.x = xdisplay.Display(self.display)
        self.root = self.x.screen().root
        # Characters the keyboard has no key for get a spare key each (see
        # _spare_keycode); they keep it while the display lives.
        self._spare_keys = {}
        self._free_keycodes = None

    def close(self):
        try:
            self.x.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()

    # Input -------------------------------------------------------------

    def move(self, x, y):
        xtest.fake_input(self.x, X.MotionNotify, x=int(x), y=int(y))
        self.x.sync()

    def press(self, button=1):
        xtest.fake_input(self.x, X.ButtonPress, button)
        self.x.sync()

    def release(self, button=1):
        xtest.fake_input(self.x, X.ButtonRelease, button)
        self.x.sync()

    def click(self, x, y, button=1, double=False):
        self.move(x, y)
        time.sleep(0.05)
        for _ in range(2 if double else 1):
            self.press(button)
            time.sleep(0.03)
            self.release(button)
            time.sleep(0.05)

    def drag(self, x0, y0, x1, y1, steps=20, hold=0.1):
        """Press at (x0, y0), move in steps to (x1, y1), release."""
        self.move(x0, y0)
        time.sleep(0.1)
        self.press(1)
        time.sleep(hold)
        for i in range(1, steps + 1):
            self.move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps)
            time.sleep(0.03)
        time.sleep(hold)
        self.release(1)

    def _keycode(self, keysym):
        code = self.x.keysym_to_keycode(keysym)
        if not code:
            raise ValueError(f"no key for keysym {keysym:#x}")
        shifted = self.x.keycode_to_keysym(code, 0) != keysym and \
            self.x.keycode_to_keysym(code, 1) == keysym
        return code, shifted

    def key(self, *names):
        """Presses a chord of named keys (X keysym names, e.g. "Control_L",
        "Return") and releases them in reverse order."""
        codes = []
        for n in names:
            keysym = XK.string_to_keysym(n)
            if not keysym:
                raise ValueError(f"unknown key {n}")
            codes.append(self._keycode(keysym)[0])
        for c in codes:
            xtest.fake_input(self.x, X.KeyPress, c)
            self.x.sync()
            time.sleep(0.02)
        for c in reversed(codes):
            xtest.fake_input(self.x, X.KeyRelease, c)
            self.x.sync()
            time.sleep(0.02)

    def _spare_keycode(self, keysym):
        """A key that types `keysym` although the keyboard map has none: an
        unused keycode gets the keysym on every level, as XTest tools type
        any character. The program sees the map change before the key
        press, since X delivers both in order. A key once given stays, so
        typing the same character again changes nothing; when the unused
        keycodes run out, the one given longest ago is given again."""
        code = self._spare_keys.pop(keysym, None)
        if code is None:
            if self._free_keycodes is None:
                first = self.x.display.info.min_keycode
                count = self.x.display.info.max_keycode - first + 1
                mapping = self.x.get_keyboard_mapping(first, count)
                modifiers = {c for row in self.x.get_modifier_mapping() for c in row if c}
                self._free_keycodes = [first + i for i, syms in enumerate(mapping)
                                       if not any(syms) and first + i not in modifiers]
                if not self._free_keycodes:
                    raise ValueError("the keyboard has no unused keycode")
            if self._free_keycodes:
                code = self._free_keycodes.pop()
            else:
                oldest = next(iter(self._spare_keys))
                code = self._spare_keys.pop(oldest)
            self.x.change_keyboard_mapping(code, [(keysym, keysym)])
            self.x.sync()
        self._spare_keys[keysym] = code  # the newest last
        return code

    @staticmethod
    def _keysym_of(ch):
        if ch == "\n":
            return XK.string_to_keysym("Return")
        if ch == "\t":
            return XK.string_to_keysym("Tab")
        if ch == " ":
            return XK.string_to_keysym("space")
        code = ord(ch)
        # Latin-1 keysyms are the code points; all others are Unicode
        # keysyms.
        return code if 0x20 <= code <= 0xFF else 0x1000000 + code

    def type(self, text):
        """Types text key by key, any character: those the keyboard lacks
        (Chinese, for one) on spare keys."""
        shift = self._keycode(XK.string_to_keysym("Shift_L"))[0]
        for ch in text:
            keysym = self._keysym_of(ch)
            # A key of the map that has the keysym on its first or its
            # shifted level; keys that need other modifiers are not used.
            levels = [(c, i) for c, i in self.x.keysym_to_keycodes(keysym) if i in (0, 1)]
            if levels:
                code, index = min(levels, key=lambda ci: ci[1])
                shifted = index == 1
            else:
                code, shifted = self._spare_keycode(keysym), False
            if shifted:
                xtest.fake_input(self.x, X.KeyPress, shift)
            xtest.fake_input(self.x, X.KeyPress, code)
            xtest.fake_input(self.x, X.KeyRelease, code)
            if shifted:
                xtest.fake_input(self.x, X.KeyRelease, shift)
            self.x.sync()
            time.sleep(0.02)

    # The desktop ---------------------------------------------------------

    def set_background(self, colour):
        """Paints the desktop behind the windows in one colour (r, g, b), as
        a person's wallpaper setting does."""
        r, g, b = colour
        self.root.change_attributes(background_pixel=(r << 16) | (g << 8) | b)
        self.root.clear_area(0, 0, self.width, self.height)
        self.x.sync()

    def close_window_at(self, x, y):
        """Closes the topmost shown window at (x, y) the way a window
        manager's close button does: it asks the program with
        WM_DELETE_WINDOW (there is no window manager on these screens).
        Returns False when no program window is there."""
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        for w in reversed(self.root.query_tree().children):  # topmost first
            try:
                if w.get_attributes().map_state != X.IsViewable:
                    continue
                g = w.get_geometry()
            except Exception:
                continue
            if not (g.x <= x < g.x + g.width and g.y <= y < g.y + g.height):
                continue
            if delete not in (w.get_wm_protocols() or []):
                return False
            event = protocol.event.ClientMessage(
                window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            w.send_event(event)
            self.x.sync()
            return True
        return False

    # Pixels ------------------------------------------------------------

    def grab(self, x=0, y=0, w=None, h=None):
        """The screen's pixels in a rectangle, clipped to the screen."""
        w = self.width - x if w is None else w
        h = self.height - y if h is None else h
        x0, y0 = max(0, int(x)), max(0, int(y))
        x1, y1 = min(self.width, int(x + w)), min(self.height, int(y + h))
        if x1 <= x0 or y1 <= y0:
            return Picture(0, 0, b"")
        raw = self.root.get_image(x0, y0, x1 - x0, y1 - y0, X.ZPixmap, 0xFFFFFFFF).data
        return Picture(x1 - x0, y1 - y0, bytes(raw))


def coarse_difference(a, b):
    """Mean absolute difference per channel of two coarse() grids."""
    total = sum(abs(x - y) for ca, cb in zip(a, b) for x, y in zip(ca, cb))
    return total / (3 * len(a)) if a else 255.0


class Picture:
    """Pixels as the X server gives them at depth 24: B, G, R, pad."""

    def __init__(self, width, height, data):
        self.width = width
        self.height = height
        self.data = data

    def pixel(self, x, y):
        i = (y * self.width + x) * 4
        b, g, r = self.data[i], self.data[i + 1], self.data[i + 2]
        return r, g, b

    def pixels(self, step=1):
        for y in range(0, self.height, step):
            for x in range(0, self.width, step):
                yield self.pixel(x, y)

    def share(self, colour, tolerance=60, step=2):
        """The share of pixels within `tolerance` (per channel) of colour."""
        total = hits = 0
        for p in self.pixels(step):
            total += 1
            if all(abs(a - b) <= tolerance for a, b in zip(p, colour)):
                hits += 1
        return hits / total if total else 0.0

    def mean(self, step=2):
        n = 0
        sums = [0, 0, 0]
        for p in self.pixels(step):
            n += 1
            for i in range(3):
                sums[i] += p[i]
        return tuple(s / n for s in sums) if n else (0, 0, 0)

    def difference(self, other):
        """Mean absolute difference per channel against a picture of the same
        size (255 when the sizes differ)."""
        if (self.width, self.height) != (other.width, other.height) or not self.data:
            return 255.0
        total = 0
        count = 0
        for i in range(0, len(self.data), 16):
            for k in range(3):
                total += abs(self.data[i + k] - other.data[i + k])
                count += 1
        return total / count

    def coarse(self, cols, rows):
        """The picture shrunk to cols x rows cells, each the mean (r, g, b)
        of its part: what two pictures of one scene at different sizes or
        compressions still have in common."""
        cells = []
        for j in range(rows):
            y0, y1 = j * self.height // rows, (j + 1) * self.height // rows
            for i in range(cols):
                x0, x1 = i * self.width // cols, (i + 1) * self.width // cols
                n = 0
                sums = [0, 0, 0]
                for y in range(y0, y1, 2):
                    for x in range(x0, x1, 2):
                        p = self.pixel(x, y)
                        n += 1
                        for k in range(3):
                            sums[k] += p[k]
                cells.append(tuple(v / n for v in sums) if n else (0, 0, 0))
        return cells

    def distinct(self, step=4):
        return len(set(self.pixels(step)))

    def save_png(self, path):
        rows = bytearray()
        for y in range(self.height):
            rows.append(0)
            row = self.data[y * self.width * 4:(y + 1) * self.width * 4]
            for x in range(self.width):
                b, g, r = row[x * 4], row[x * 4 + 1], row[x * 4 + 2]
                rows += bytes((r, g, b))

        def chunk(kind, body):
            c = struct.pack(">I", len(body)) + kind + body
            return c + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(rows), 6))
        png += chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(png)
