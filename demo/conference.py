"""A text conference: alice hosts, bob and a new node carol join by invitation and talk."""
from drellum import Tox


def run(demo) -> None:
    alice, bob = demo.alice, demo.bob
    carol = demo.node("carol")
    carol.self_set_name("Carol")
    demo.say("carol joins the network and befriends alice")
    alice_carol = alice.friend_add(carol.self_get_address(), "Hi Carol, it's Alice")
    demo.wait(lambda: carol.requests, "carol to receive alice's request")
    carol_alice = carol.friend_add_norequest(carol.requests.pop(0)[0])
    demo.wait(lambda: alice_carol in alice.online and carol_alice in carol.online, "alice and carol to connect")

    host = alice.conference_new()
    alice.conference_set_title(host, "Weekend plans")
    demo.say(f"alice opens conference {host} titled {alice.conference_get_title(host)!r}")
    joined = {alice: host}
    for guest, friend in ((bob, demo.alice_friend), (carol, alice_carol)):
        alice.conference_invite(friend, host)
        demo.wait(lambda: guest.of("on_conference_invite"), f"{guest.name}'s invitation")
        inviter, kind, cookie = guest.of("on_conference_invite")[-1]
        joined[guest] = guest.conference_join(inviter, cookie)
        demo.say(f"{guest.name} got a {len(cookie)}-byte invitation cookie and joined as conference "
                 f"{joined[guest]}")
    demo.wait(lambda: all(node.conference_peer_count(number) == 3 for node, number in joined.items()),
              "every member to see three peers")
    demo.wait(lambda: all(node.conference_get_title(number) == "Weekend plans" for node, number in joined.items()),
              "the title to reach everyone")

    def peers(node):
        number = joined[node]
        return [(node.conference_peer_get_name(number, peer), node.conference_peer_number_is_ours(number, peer))
                for peer in range(node.conference_peer_count(number))]

    demo.wait(lambda: all(name for node in joined for name, _ in peers(node)), "every member to know every name")
    for node in joined:
        shown = ", ".join(name + (" (me)" if ours else "") for name, ours in peers(node))
        demo.say(f"{node.name} sees {node.conference_get_title(joined[node])!r} with {shown}")

    lines = ((alice, Tox.MESSAGE_TYPE_NORMAL, "Hiking on Saturday?"),
             (bob, Tox.MESSAGE_TYPE_NORMAL, "Count me in."),
             (carol, Tox.MESSAGE_TYPE_ACTION, "packs sandwiches"))
    for speaker, kind, text in lines:
        speaker.conference_send_message(joined[speaker], kind, text)
        listeners = [node for node in joined if node is not speaker]
        demo.wait(lambda: all(any(m[3] == text for m in node.of("on_conference_message")) for node in listeners),
                  f"{speaker.name}'s line to reach the others")
        conference, peer, _, _ = next(m for m in listeners[0].of("on_conference_message") if m[3] == text)
        shown = f"* {speaker.name} {text}" if kind == Tox.MESSAGE_TYPE_ACTION else f"<{speaker.name}> {text}"
        demo.say(f"{shown}   ({listeners[0].name} saw it from peer {peer}, "
                 f"{listeners[0].conference_peer_get_name(conference, peer)!r})")

    carol.conference_delete(joined.pop(carol))
    demo.wait(lambda: all(node.conference_peer_count(number) == 2 for node, number in joined.items()),
              "carol's leaving to be seen")
    demo.say(f"carol left; alice sees {alice.conference_peer_count(host)} peers")
    for node, number in joined.items():
        node.conference_delete(number)
    demo.say(f"conference closed; alice has {alice.conference_get_chatlist_size()} conferences")
