"""Add-friend windows: carol adds alice twice through her find window, then
dave adds her once. Alice's client keeps one add-friend window per
requester: after carol's second request there is still one window naming
carol, and dave's request opens a second window of its own. Alice answers
both, the newest on top first; each closes and none is left."""

from desk.client import add_contact_by_login, logged_in
from desk.scenario import NICKNAMES, ScenarioFailed, wait_for

TOLD = "已经把您加为好友."


def add_friend_windows(alice):
    """Alice's shown add-friend windows, by the requester's nickname their
    title names."""
    return {w.name[:-len(TOLD)]: w for w in alice.windows() if w.name.endswith(TOLD)}


def run(s):
    s.start_server()
    alice = s.person("alice")
    carol = s.person("carol")
    dave = s.person("dave")
    for p in (alice, carol, dave):
        p.start()
    logged_in(alice)
    carol_main = logged_in(carol)
    dave_main = logged_in(dave)
    carol_name, dave_name = NICKNAMES["carol"], NICKNAMES["dave"]

    add_contact_by_login(carol, carol_main, "alice")
    wait_for("alice's add-friend window for carol",
             lambda: carol_name in add_friend_windows(alice), 30)
    add_contact_by_login(carol, carol_main, "alice")
    # Dave asks after carol's second request has gone out: once his window
    # shows, alice's client has had both of carol's.
    add_contact_by_login(dave, dave_main, "alice")
    wait_for("alice's add-friend window for dave",
             lambda: dave_name in add_friend_windows(alice), 30)
    s.shot(alice, "two-requesters")
    windows = [w.name for w in alice.windows() if w.name.endswith(TOLD)]
    if sorted(windows) != sorted([carol_name + TOLD, dave_name + TOLD]):
        raise ScenarioFailed(f"alice's add-friend windows: {windows}")
    # The windows open at one place, the newest on top: alice answers
    # dave's, which uncovers carol's, and then carol's.
    for name, login in ((dave_name, "dave"), (carol_name, "carol")):
        told = add_friend_windows(alice)[name]
        alice.find(f"{login}'s login name", root=told, role="label", name=login)
        s.shot(alice, f"told-by-{login}")
        alice.click(alice.find("the button 确定", root=told, role="push button", name="确定"))
        wait_for(f"{login}'s add-friend window closing", lambda: not told.showing, 15)
    left = list(add_friend_windows(alice))
    if left:
        raise ScenarioFailed(f"after answering both, alice still has add-friend windows {left}")
