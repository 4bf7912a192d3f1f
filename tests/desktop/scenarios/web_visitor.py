"""Web visitor: the visitor's control (Quillet in axhost) on its own display
logs in as visitor 1000001; alice's 视频 opens the visitor's "语音和视频"
window, which the visitor accepts with a click, and each sees the other's
picture; then a file goes from alice to the visitor through the "文件传输"
window."""

import os

from desk.client import logged_in, open_chat, press, type_file_name
from desk.scenario import wait_for
from desk.calls import camera, panel_shows
from scenarios.video_call import ALICE_COLOUR

VISITOR_COLOUR = (40, 200, 60)


def start_visitor(s):
    visitor = s.person("visitor", camera=camera(VISITOR_COLOUR), remember=False)
    quillet = os.path.join(s.work, "quillet")
    os.makedirs(quillet, mode=0o700)
    env = visitor.env()
    env["ZARVELIN_QUILLET_DIR"] = quillet
    argv = [os.path.join(s.bin, "axhost"), "--library", os.path.join(s.bin, "Quillet.so"),
            "put", "ZVHostName", "127.0.0.1", "put", "ZVHostTCPPort", str(s.visitor_port),
            "put", "ZVUDPPort", str(s.visitor_udp_port), "put", "ZVMeID", "1000001",
            "call", "ZVLogin", "call", "ZVIsLogined", "wait", "3600"]
    visitor.proc = s.spawn(argv, env=env, log="axhost-visitor.log")
    return visitor


def run(s):
    s.start_server()
    alice = s.person("alice", camera=camera(ALICE_COLOUR))
    alice.start()
    visitor = start_visitor(s)
    main = logged_in(alice)
    # The visitor shows up online under 网站访客.
    alice.find("客户1000001 in the tree", root=main, role="table cell", name="客户1000001")
    chat = open_chat(alice, "客户1000001")
    alice.click(alice.find("the 视频 button", root=chat, role="push button", name="视频"))
    av = visitor.window(name="语音和视频", timeout=40)
    s.shot(visitor, "invited")
    visitor.click(visitor.find("the visitor's 接受", root=av, name="接受"))
    panel_shows(alice, chat, "PnlYourCamera", VISITOR_COLOUR, "the visitor's")
    # The visitor's window shows alice's moving picture above the own.
    def alices_picture():
        if not av.showing or not av.extents():
            return False
        x, y, w, h = av.extents()
        top = visitor.screen.grab(x, y, w, h // 2)
        return top.share(ALICE_COLOUR, tolerance=70) > 0.25 and top
    first = wait_for("the visitor's window showing alice's picture", alices_picture, 40)
    wait_for("alice's picture moving in the visitor's window",
             lambda: alices_picture() and alices_picture().difference(first) > 1.0, 10)
    s.shot(alice, "call")
    s.shot(visitor, "call")

    # The visitor's control holds one session at a time: the call ends
    # first (结束 on alice's side), then a file goes from alice to the
    # visitor through the "文件传输" window.
    alice.click(alice.find("alice's 结束视频", root=chat, role="label", name="结束视频"))
    wait_for("the visitor's picture of alice gone", lambda: not alices_picture(), 20)
    sent = os.path.join(s.work, "price-list.bin")
    with open(sent, "wb") as f:
        f.write(os.urandom(300 << 10))
    received = os.path.join(s.work, "visitor-price-list.bin")
    press(alice, alice.find("the 传文件 button", root=chat, role="push button", name="传文件"))
    type_file_name(alice, alice.window(contains="发送的文件", timeout=30), sent)
    files = visitor.window(name="文件传输", timeout=40)
    s.shot(visitor, "file-offer")
    visitor.click(visitor.find("the visitor's 接收", root=files, name="接收"))
    dialog = wait_for("the visitor's save dialog",
                      lambda: next((w for w in visitor.windows() if w.role == "dialog"), None), 30)
    type_file_name(visitor, dialog, received)

    def arrived():
        if not os.path.exists(received):
            return False
        with open(sent, "rb") as a, open(received, "rb") as b:
            return a.read() == b.read()
    wait_for("the visitor's copy equal to alice's file", arrived, 60)
    s.shot(visitor, "file-done")
