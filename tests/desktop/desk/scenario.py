"""One scenario's world: a session bus for AT-SPI, the stand-in servers on
127.0.0.1 port 0, and people, each with an own Xvfb display, program folder
and runtime folder, running the real programs of the build."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from . import a11y
from .procs import detached
from .xdisplay import Screen

PASSWORDS = {"alice": "alice123", "bob": "bob123", "carol": "carol123", "dave": "dave123"}
IDS = {"alice": 10001, "bob": 10002, "carol": 10003, "dave": 10004}
NICKNAMES = {"alice": "爱丽丝", "bob": "鲍勃", "carol": "卡罗尔", "dave": "大卫"}


class ScenarioFailed(AssertionError):
    pass


def wait_for(what, check, timeout=30.0, interval=0.2):
    """Polls `check` until it returns a true value, which it returns; fails
    with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # a widget that went away between two reads
            last_error = e
        if time.monotonic() > deadline:
            extra = f" (last error: {last_error})" if last_error else ""
            raise ScenarioFailed(f"timed out after {timeout:.0f} s waiting for {what}{extra}")
        time.sleep(interval)


class Scenario:
    def __init__(self, name, bin_dir, source_dir, artifacts):
        self.name = name
        self.bin = bin_dir
        self.source = source_dir
        self.artifacts = artifacts
        os.makedirs(artifacts, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix=f"zv-desk-{name}-")
        self.procs = []
        self.people = {}
        self.screens = []
        self.shots = 0
        self._start_bus()

    # Processes ---------------------------------------------------------

    def spawn(self, argv, env=None, log=None, cwd=None):
        out = open(os.path.join(self.work, log or (os.path.basename(argv[0]) + ".log")), "ab")
        p = subprocess.Popen(argv, env=env or self.base_env(), stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, preexec_fn=detached, cwd=cwd)
        self.procs.append(p)
        return p

    def base_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QT_", "DISPLAY", "XDG_", "DBUS_", "ZARVELIN_"))}
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env["QT_ACCESSIBILITY"] = "1"
        env["NO_AT_BRIDGE"] = "0"
        # Leaks of the desktop libraries at exit are not the programs' to
        # report here; the unit suites check leaks.
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        env["LANG"] = "C.UTF-8"
        return env

    def _start_bus(self):
        self.bus_proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nosyslog"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, preexec_fn=detached,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.work})
        self.bus = self.bus_proc.stdout.readline().strip()
        if not self.bus:
            raise RuntimeError("the session bus did not start")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        # AT-SPI in this process talks to the scenario's bus.
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)

    def wait_line(self, proc_log, pattern, timeout=30):
        path = os.path.join(self.work, proc_log)

        def look():
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    m = re.search(pattern, f.read(), re.M)
                    return m
            except FileNotFoundError:
                return None

        return wait_for(f"/{pattern}/ in {proc_log}", look, timeout)

    def read_log(self, name):
        try:
            with open(os.path.join(self.work, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # Servers -----------------------------------------------------------

    def start_server(self, extra=()):
        argv = [os.path.join(self.bin, "zarvelin-server"), "--port", "0", "--fixture",
                os.path.join(self.source, "servers/messaging/fixtures/demo.json"), *extra]
        self.server = self.spawn(argv, log="server.log")
        self.server_port = int(self.wait_line("server.log", r"^port (\d+)$").group(1))
        m = re.search(r"^visitor-port (\d+)$", self.read_log("server.log"), re.M)
        self.visitor_port = int(m.group(1)) if m else None
        m = re.search(r"^visitor-udp-port (\d+)$", self.read_log("server.log"), re.M)
        self.visitor_udp_port = int(m.group(1)) if m else None
        return self.server_port

    def start_appserver(self):
        self.appserver = self.spawn([os.path.join(self.bin, "zarvelin-appserver"), "--port", "0"],
                                    log="appserver.log")
        self.app_port = int(self.wait_line("appserver.log", r"^port (\d+)$").group(1))
        return self.app_port

    # People ------------------------------------------------------------

    def person(self, login, camera=None, remember=True, auto_login=True, width=1280, height=900):
        p = Person(self, login, camera=camera, remember=remember, auto_login=auto_login,
                   width=width, height=height)
        self.people[login] = p
        return p

    def shot(self, person, label, rect=None):
        """Saves what the person's screen shows (or a part of it)."""
        self.shots += 1
        pic = person.screen.grab(*(rect or (0, 0, None, None)))
        path = os.path.join(self.artifacts, f"{self.shots:02d}-{person.login}-{label}.png")
        pic.save_png(path)
        return pic

    def close(self, failed=False):
        for p in list(self.people.values()):
            if failed:
                try:
                    self.shot(p, "at-failure")
                except Exception:
                    pass
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 10
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        for s in self.screens:
            s.close()
        self.bus_proc.terminate()
        try:
            self.bus_proc.wait(5)
        except subprocess.TimeoutExpired:
            self.bus_proc.kill()
        # The logs go with the pictures.
        for f in os.listdir(self.work):
            if f.endswith(".log"):
                shutil.copy(os.path.join(self.work, f), os.path.join(self.artifacts, f))
        shutil.rmtree(self.work, ignore_errors=True)


class Person:
    """A person at an own screen with an own program folder."""

    def __init__(self, scenario, login, camera=None, remember=True, auto_login=True,
                 width=1280, height=900):
        self.s = scenario
        self.login = login
        self.id = IDS.get(login)
        self.screen = Screen(scenario.work, login, width, height)
        scenario.screens.append(self.screen)
        self.home = os.path.join(scenario.work, f"home-{login}")
        self.runtime = os.path.join(scenario.work, f"runtime-{login}")
        self.appdir = os.path.join(scenario.work, f"app-{login}")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        # Sound goes to ALSA's null device.
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\n")
        self.camera = camera
        self.proc = None
        self._app = None
        self._prepare_folder(remember, auto_login)

    def env(self):
        env = self.s.base_env()
        env["DISPLAY"] = self.screen.display
        env["HOME"] = self.home
        env["XDG_RUNTIME_DIR"] = self.runtime
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        env["ZARVELIN_APPDIR"] = self.appdir
        if self.camera:
            env["ZARVELIN_CAMERA"] = self.camera
        return env

    def _prepare_folder(self, remember, auto_login):
        b = self.s.bin
        a = self.appdir
        os.makedirs(os.path.join(a, "menu"))
        os.makedirs(os.path.join(a, "data"))
        for d in ("Face", "Images", "sound"):
            if os.path.exists(os.path.join(b, d)):
                os.symlink(os.path.join(b, d), os.path.join(a, d))
        # The client remembers its language in Lang/Lang.ini: each person
        # has a Lang folder of its own, with the shipped language files
        # only, so that no person, scenario or run changes another's
        # language (nor the build's folder).
        lang = os.path.join(b, "Lang")
        if os.path.isdir(lang):
            os.makedirs(os.path.join(a, "Lang"))
            for f in os.listdir(lang):
                if f.lower().endswith(".ini") and f.lower() != "lang.ini":
                    os.symlink(os.path.join(lang, f), os.path.join(a, "Lang", f))
        for f in ("data/QQWry.Dat", "用户协议.txt", "Companey.txt"):
            if os.path.exists(os.path.join(b, f)):
                os.symlink(os.path.join(b, f), os.path.join(a, f))
        # Copies of what the programs write into.
        for d in ("Pic", "UserPicture", "skin", "头像.txt"):
            src = os.path.join(b, d)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(a, d))
            elif os.path.exists(src):
                shutil.copy(src, os.path.join(a, d))
        if os.path.isdir(os.path.join(b, "menu")):
            shutil.copytree(os.path.join(b, "menu"), os.path.join(a, "menu"), dirs_exist_ok=True)
        for prog in ("fennick", "webzv", "kx", "morvane"):
            os.symlink(os.path.join(b, prog), os.path.join(a, prog))
        app_port = getattr(self.s, "app_port", None)
        if app_port:
            with open(os.path.join(a, "WebLogin.ini"), "wb") as f:
                f.write(f"[WebLogin]\r\nPort={app_port}\r\n".encode())
        with open(os.path.join(a, "system.ini"), "wb") as f:
            f.write((f"[Network]\r\nCurrentServer=127.0.0.1\r\nCurrentPort={self.s.server_port}\r\n"
                     f"ProxyType=1\r\n[Common]\r\nIsLoginSelf={1 if auto_login else 0}\r\n").encode())
        if remember and self.login in PASSWORDS:
            subprocess.run([os.path.join(b, "zarvelin"), "--remember-login", self.login],
                           input=(PASSWORDS[self.login] + "\n").encode(), env=self.env(),
                           check=True, capture_output=True, timeout=60)

    def start(self, argv=None, log=None):
        argv = argv or [os.path.join(self.s.bin, "zarvelin")]
        self.proc = self.s.spawn(argv, env=self.env(), log=log or f"client-{self.login}.log")
        self._app = None
        return self.proc

    @property
    def app(self):
        if self._app is None:
            self._app = a11y.application(self.proc.pid, timeout=60)
        return self._app

    def companion(self, name, timeout=60):
        """The accessible application of a program that the client started
        (e.g. "morvane") on this person's screen."""
        return a11y.application_named(name, self.screen.display, timeout=timeout)

    # What the person sees ---------------------------------------------

    def windows(self):
        """The top-level windows shown now."""
        return [w for w in self.app.children() if w.showing]

    def window(self, name=None, contains=None, timeout=30):
        def look():
            for w in self.app.children():
                if not w.showing:
                    continue
                if name is not None and w.name != name:
                    continue
                if contains is not None and contains not in w.name:
                    continue
                return w
            return None

        return wait_for(f"{self.login}'s window {name or contains!r}", look, timeout)

    def find(self, what, timeout=30, root=None, **kw):
        def look():
            r = root or self.app
            return r.find(showing=True, **kw)

        return wait_for(f"{self.login} sees {what}", look, timeout)

    def click(self, node, button=1, double=False):
        x, y = node.centre()
        self.screen.click(x, y, button=button, double=double)

    def pixels(self, node):
        return self.screen.grab(*node.extents())

    def describe(self):
        try:
            return self.app.dump()
        except Exception as e:
            return f"(no accessible tree: {e})"
