"""Video call: alice presses 视频, bob accepts; each person's peer panel shows
the other's moving picture and the own preview the own; 结束 on one side
resets both windows to their look before the call."""

from desk.calls import camera, look, panel_shows, wait_reset
from desk.client import alice_and_bob, logged_in, open_chat

# Each fake camera draws a field of its person's colour with a moving square.
ALICE_COLOUR = (220, 40, 40)
BOB_COLOUR = (40, 60, 220)


def run(s):
    alice, bob = alice_and_bob(s, camera(ALICE_COLOUR), camera(BOB_COLOUR))
    logged_in(bob)
    chat = open_chat(alice, "鲍勃")
    bobs = open_chat(bob, "爱丽丝")
    before = {p.login: look(w) for p, w in ((alice, chat), (bob, bobs))}
    s.shot(alice, "before")

    alice.click(alice.find("the 视频 button", root=chat, role="push button", name="视频"))
    accept = bob.find("bob's 接受视频", root=bobs, role="label", name="接受视频", timeout=40)
    s.shot(bob, "invited")
    bob.click(accept)

    # Each peer panel shows the other person's picture, each preview the own.
    panel_shows(alice, chat, "PnlYourCamera", BOB_COLOUR, "bob's")
    panel_shows(bob, bobs, "PnlYourCamera", ALICE_COLOUR, "alice's")
    panel_shows(alice, chat, "PnlMyCamera", ALICE_COLOUR, "own", moving=False)
    panel_shows(bob, bobs, "PnlMyCamera", BOB_COLOUR, "own", moving=False)
    s.shot(alice, "call")
    s.shot(bob, "call")

    # 结束 on alice's side ends the call on both.
    alice.click(alice.find("alice's 结束视频", root=chat, role="label", name="结束视频"))
    wait_reset(s, ((alice, chat), (bob, bobs)), before)
