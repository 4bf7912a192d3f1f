"""Voice call: alice presses 语音, bob accepts; 结束语音 from either side
returns both windows to their look before the call, with no stale
结束语音, rate text or sliders."""

from desk.client import logged_in, open_chat
from desk.scenario import ScenarioFailed, wait_for
from scenarios.video_call import look


def call(alice, bob, chat, bobs):
    alice.click(alice.find("the 语音 button", root=chat, role="push button", name="语音"))
    accept = bob.find("bob's 接受语音", root=bobs, role="label", name="接受语音", timeout=40)
    bob.click(accept)
    for person, window in ((alice, chat), (bob, bobs)):
        person.find(f"{person.login}'s 结束语音", root=window, role="label", name="结束语音",
                    timeout=30)
        person.find(f"{person.login}'s microphone slider", root=window, name="麦克风", timeout=10)


def wait_reset(s, people, before):
    for person, window in people:
        def reset(person=person, window=window):
            now = look(person, window)
            return now == before[person.login] and now
        try:
            wait_for(f"{person.login}'s chat window back to its look before the call", reset, 20)
        except ScenarioFailed:
            now = look(person, window)
            raise ScenarioFailed(f"{person.login}'s window after the call differs: shown now "
                                 f"{sorted(now - before[person.login])}, gone "
                                 f"{sorted(before[person.login] - now)}")
        s.shot(person, "after")


def run(s):
    s.start_server()
    alice = s.person("alice")
    bob = s.person("bob")
    alice.start()
    bob.start()
    logged_in(bob)
    chat = open_chat(alice, "鲍勃")
    bobs = open_chat(bob, "爱丽丝")
    people = ((alice, chat), (bob, bobs))
    before = {p.login: look(p, w) for p, w in people}

    # Ended by the one who called, then by the one who was called.
    for ender, window in ((alice, chat), (bob, bobs)):
        call(alice, bob, chat, bobs)
        s.shot(ender, "call")
        ender.click(ender.find(f"{ender.login}'s 结束语音", root=window, role="label",
                               name="结束语音"))
        wait_reset(s, people, before)
