"""Program update: the server answers every login with "update first" and
the address of an updater on the stand-in web server, signed with a
publisher key made for this run. Alice's client names that key: her update
window downloads the updater, the client ends and the updater runs. Bob's
client names another publisher's key: his window shows that the signature
is not valid, and once he closes the box his client ends with nothing run.
"""

import os
import subprocess

from desk.client import dismiss, window_showing
from desk.scenario import ScenarioFailed, wait_for

BAD_SIGNATURE = "更新程序的签名无效，已删除，不会运行。"


def make_key(s, name):
    """A publisher key of this run only; returns (key file, public key)."""
    folder = os.path.join(s.work, "publisher")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    key = os.path.join(folder, name)
    out = subprocess.run([os.path.join(s.bin, "zarvelin-sign"), "keygen", key],
                         check=True, capture_output=True, text=True, timeout=30)
    return key, out.stdout.strip()


def serve_signed_updater(s):
    """The updater (it leaves a mark beside itself when it runs, as an
    installer would show itself) and its .sig on zarvelin-web; returns the
    address and the publisher's public key."""
    root = os.path.join(s.work, "web")
    os.makedirs(root)
    updater = os.path.join(root, "update")
    with open(updater, "w") as f:
        f.write('#!/bin/sh\necho "updater ran" >"$(dirname "$0")/update.ran"\n')
    key, public = make_key(s, "publisher.key")
    subprocess.run([os.path.join(s.bin, "zarvelin-sign"), "sign", key, updater],
                   check=True, capture_output=True, timeout=30)
    s.spawn([os.path.join(s.bin, "zarvelin-web"), "--root", root, "--port", "0"], log="web.log")
    port = int(s.wait_line("web.log", r"^port (\d+)$").group(1))
    return f"http://127.0.0.1:{port}/update", public


def install_publisher_key(person, public):
    """The installation's publisher key, as its installer would set it."""
    with open(os.path.join(person.appdir, "system.ini"), "ab") as f:
        f.write(f"[Update]\r\nPublisherKey={public}\r\n".encode())


def client_ended(person, timeout=60):
    wait_for(f"{person.login}'s client ending", lambda: person.proc.poll() is not None, timeout)


def run(s):
    url, public = serve_signed_updater(s)
    _, other = make_key(s, "other.key")
    s.start_server(extra=["--update-url", url])
    alice = s.person("alice")
    bob = s.person("bob")
    install_publisher_key(alice, public)
    install_publisher_key(bob, other)
    mark = os.path.join(alice.appdir, "update.ran")
    bob_mark = os.path.join(bob.appdir, "update.ran")

    bob.start()
    box = window_showing(bob, BAD_SIGNATURE, timeout=90)
    s.shot(bob, "bad-signature")
    if bob.proc.poll() is not None:
        raise ScenarioFailed("bob's client ended before he closed the box")
    dismiss(bob, box)
    client_ended(bob)

    alice.start()
    # The download is small: the window may come and go between two looks,
    # so what counts is the client ending and the updater running.
    client_ended(alice, timeout=90)
    wait_for("the updater alice's client started", lambda: os.path.exists(mark), 30)
    # Bob's client ended well before alice's updater ran: had his started
    # one, its mark would be there by now.
    if os.path.exists(bob_mark):
        raise ScenarioFailed("an updater signed with another publisher's key ran for bob")
