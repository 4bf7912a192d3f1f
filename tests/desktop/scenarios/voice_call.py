"""Voice call: alice presses 语音, bob accepts; 结束语音 from either side
returns both windows to their look before the call, with no stale
结束语音, rate text or sliders."""

from desk.calls import look, wait_reset
from desk.client import alice_and_bob, logged_in, open_chat


def call(alice, bob, chat, bobs):
    alice.click(alice.find("the 语音 button", root=chat, role="push button", name="语音"))
    accept = bob.find("bob's 接受语音", root=bobs, role="label", name="接受语音", timeout=40)
    bob.click(accept)
    for person, window in ((alice, chat), (bob, bobs)):
        person.find(f"{person.login}'s 结束语音", root=window, role="label", name="结束语音",
                    timeout=30)
        person.find(f"{person.login}'s microphone slider", root=window, name="麦克风", timeout=10)


def run(s):
    alice, bob = alice_and_bob(s)
    logged_in(bob)
    chat = open_chat(alice, "鲍勃")
    bobs = open_chat(bob, "爱丽丝")
    people = ((alice, chat), (bob, bobs))
    before = {p.login: look(w) for p, w in people}

    # Ended by the one who called, then by the one who was called.
    for ender, window in ((alice, chat), (bob, bobs)):
        call(alice, bob, chat, bobs)
        s.shot(ender, "call")
        ender.click(ender.find(f"{ender.login}'s 结束语音", root=window, role="label",
                               name="结束语音"))
        wait_reset(s, people, before)
