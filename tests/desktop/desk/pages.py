"""The web site and the page host: the stand-in web server on the pages of
servers/web/pages with the visitors' chat, and zarvelin-page showing one of
them on a person's display."""

import os
import subprocess
import urllib.parse


def start_site(s):
    """zarvelin-web on servers/web/pages, its chat on the messaging server's
    visitor port (start_server first); returns the site's address."""
    argv = [os.path.join(s.bin, "zarvelin-web"), "--root",
            os.path.join(s.source, "servers/web/pages"), "--port", "0",
            "--visitor-server", f"127.0.0.1:{s.visitor_port}"]
    s.site = s.spawn(argv, log="site.log")
    port = int(s.wait_line("site.log", r"^port (\d+)$").group(1))
    return f"http://127.0.0.1:{port}"


def page_env(person):
    """The person's environment for a program on Qt WebEngine: as root only
    without Chromium's sandbox, and the sanitizer told of the mismatched
    delete inside Debian's Qt WebEngine."""
    env = person.env()
    if os.geteuid() == 0:
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + ":new_delete_type_mismatch=0"
    # The page's own elements reach the screen reader too.
    env["QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY"] = "1"
    return env


def start_visitor_page(s, person, site, say=None):
    """zarvelin-page on the site's visitor.html for visitor 1000001 and
    alice (10001), with Quillet registered and the site allowed in a
    registry file of the person's own."""
    registry = os.path.join(person.home, "controls.reg")
    env = page_env(person)
    subprocess.run([os.path.join(s.bin, "axhost"), "register", os.path.join(s.bin, "Quillet.so"),
                    "--registry", registry], env=env, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(s.bin, "zarvelin-page"), "--registry", registry, "allow", site],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    quillet = os.path.join(person.home, "quillet")
    os.makedirs(quillet, mode=0o700, exist_ok=True)
    env["ZARVELIN_QUILLET_DIR"] = quillet
    query = {"server": "127.0.0.1", "port": s.visitor_port, "udp": s.visitor_udp_port,
             "id": 1000001, "agent": 10001}
    if say:
        query["say"] = say
    url = f"{site}/visitor.html?{urllib.parse.urlencode(query)}"
    person.proc = s.spawn([os.path.join(s.bin, "zarvelin-page"), "--registry", registry, url],
                          env=env, log="zarvelin-page.log")
    return person.proc
