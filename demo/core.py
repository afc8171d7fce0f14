"""Friends, messages, names and status, then saving and restoring a profile."""
from drellum import Tox

import localnet


def run(demo) -> None:
    alice, bob = demo.alice, demo.bob
    demo.say(f"alice is {alice.self_get_address()}")
    demo.say(f"bob   is {bob.self_get_address()}")
    alice.self_set_name("Alice")
    bob.self_set_name("Bob")

    demo.say("alice sends bob a friend request")
    demo.alice_friend = alice.friend_add(bob.self_get_address(), "Hi Bob, it's Alice")
    demo.wait(lambda: bob.requests, "bob to receive the friend request")
    key, text = bob.requests.pop(0)
    demo.say(f"bob got a request from {key[:16]}...: {text!r}; accepting")
    demo.bob_friend = bob.friend_add_norequest(key)
    demo.wait(lambda: demo.alice_friend in alice.online and demo.bob_friend in bob.online,
              "the friends to connect")
    demo.say("alice and bob are connected: "
             f"alice sees {'UDP' if alice.self_get_connection_status() == Tox.CONNECTION_UDP else 'TCP'}")

    for sender, friend, words in ((alice, demo.alice_friend, "Hello Bob!"),
                                  (bob, demo.bob_friend, "Hello Alice, nice to meet you.")):
        receiver = bob if sender is alice else alice
        message_id = sender.friend_send_message(friend, Tox.MESSAGE_TYPE_NORMAL, words)
        demo.wait(lambda: receiver.of("on_friend_message") and
                  (friend, message_id) in sender.of("on_friend_read_receipt"),
                  f"{receiver.name} to read message {message_id}")
        _, _, got = receiver.of("on_friend_message")[-1]
        demo.say(f"{receiver.name} received {got!r}; {sender.name} got read receipt {message_id}")

    bob.self_set_status_message("busy writing tests")
    bob.self_set_status(Tox.USER_STATUS_BUSY)
    demo.wait(lambda: alice.friend_get_status(demo.alice_friend) == Tox.USER_STATUS_BUSY
              and alice.friend_get_status_message(demo.alice_friend) == "busy writing tests",
              "alice to see bob's new status")
    demo.say(f"alice sees bob as {alice.friend_get_name(demo.alice_friend)!r}, busy: "
             f"{alice.friend_get_status_message(demo.alice_friend)!r}")
    bob.self_set_status(Tox.USER_STATUS_NONE)

    saved = alice.get_savedata()
    demo.say(f"saved alice's profile: {len(saved)} bytes")
    restored = localnet.Node(demo.options(savedata_data=saved), "alice-restored")
    try:
        same = (restored.self_get_address() == alice.self_get_address()
                and restored.self_get_friend_list() == alice.self_get_friend_list()
                and restored.self_get_name() == "Alice")
        demo.say(f"restored into a new Tox: address, name and friends "
                 f"{'match' if same else 'DIFFER'} ({restored.self_get_friend_list_size()} friend)")
        if not same:
            raise SystemExit("restored profile differs from the saved one")
    finally:
        restored.kill()
