"""Each example program run against the local network, driven by a test node."""
import random

import localnet
from drellum import Tox

NORMAL, ACTION = Tox.MESSAGE_TYPE_NORMAL, Tox.MESSAGE_TYPE_ACTION
RESUME = Tox.FILE_CONTROL_RESUME
ADDRESS = r"^address ([0-9A-F]{76})$"


def befriend_bot(node, bot):
    """Send ``bot`` a friend request from ``node``; node's friend number for the bot once both
    sides are connected."""
    address = bot.wait_for(ADDRESS, "the bot's address")[1]
    friend = node.friend_add(address, "hello bot")
    bot.wait_for(r"^friend \d+ online", "the bot to see its new friend online", step=node.iterate, timeout=90)
    localnet.wait_until(lambda: friend in node.online, 60, "the bot to be online", step=node.iterate,
                        interval=0.002)
    return friend


def test_echo_bot_echoes_and_keeps_its_profile(network, run_example, tmp_path):
    profile = tmp_path / "echo.tox"
    bot = run_example("echo_bot.py", "--profile", profile, "--name", "echo")
    node = network.node("echo-tester")
    friend = befriend_bot(node, bot)
    localnet.iterate_until([node], lambda: node.friend_get_name(friend) == "echo", 30, "the bot's name")
    sent = [(NORMAL, "ping \u00e9"), (ACTION, "waves")]
    for kind, text in sent:
        node.friend_send_message(friend, kind, text)
    localnet.iterate_until([node], lambda: len(node.of("on_friend_message")) >= 2, 30, "both echoes")
    assert node.of("on_friend_message") == [(friend, kind, text) for kind, text in sent]
    address = bot.wait_for(ADDRESS, "the address")[0]
    assert bot.stop() == 0

    # Restarted on its save file: the same identity, the friend still there.
    again = run_example("echo_bot.py", "--profile", profile, "--seconds", 0)
    assert again.stop(terminate=False) == 0
    assert address in again.lines and "friends 1" in again.lines

    profile.write_bytes(b"not a profile")
    broken = run_example("echo_bot.py", "--profile", profile, "--seconds", 0)
    assert broken.stop(terminate=False) == 1
    assert "not a toxcore save file" in broken.output and profile.read_bytes() == b"not a profile"


def test_file_bot_sends_on_request_and_keeps_what_it_gets(network, run_example, tmp_path):
    share, inbox = tmp_path / "share", tmp_path / "inbox"
    share.mkdir()
    offered = random.Random(1).randbytes(200_000)
    (share / "hello.bin").write_bytes(offered)
    bot = run_example("file_bot.py", "--share", share, "--inbox", inbox)
    node = network.node("file-tester")
    friend = befriend_bot(node, bot)

    # Download: ask for the file, accept the offer, collect the chunks.
    got = bytearray()
    ended = []

    def chunk(f, number, position, data):
        if data is None:
            ended.append(position)
        else:
            got[position:position + len(data)] = data

    node.handlers["on_file_recv"] = lambda f, number, kind, size, name: node.file_control(f, number, RESUME)
    node.handlers["on_file_recv_chunk"] = chunk
    node.friend_send_message(friend, NORMAL, "get hello.bin")
    localnet.iterate_until([node], lambda: ended, 60, "the end of the download")
    assert node.of("on_file_recv")[0][2:] == (Tox.FILE_KIND_DATA, len(offered), "hello.bin")
    assert bytes(got) == offered
    bot.wait_for(r"^sent hello\.bin to friend \d+$", "the bot to finish sending", step=node.iterate)

    # Upload: offer a file and answer the bot's chunk requests.
    upload = random.Random(2).randbytes(150_000)

    def chunk_request(f, number, position, length):
        if length:
            node.file_send_chunk(f, number, position, upload[position:position + length])

    node.handlers["on_file_chunk_request"] = chunk_request
    node.file_send(friend, Tox.FILE_KIND_DATA, len(upload), "0123456789abcdef0123456789abcdef", "up.bin")
    bot.wait_for(rf"^received up\.bin \({len(upload)} bytes\) from friend \d+$", "the bot to receive the upload",
                 step=node.iterate)
    assert (inbox / "up.bin").read_bytes() == upload
    assert sorted(p.name for p in inbox.iterdir()) == ["up.bin"]
