"""Each example program run against the local network, driven by a test node."""
import random
import time
from array import array

import pytest
from PIL import Image

import drellum
import localnet
from drellum import Tox, ToxAV

NORMAL, ACTION = Tox.MESSAGE_TYPE_NORMAL, Tox.MESSAGE_TYPE_ACTION
RESUME = Tox.FILE_CONTROL_RESUME
ADDRESS = r"^address ([0-9A-F]{76})$"


def befriend_bot(node, bot, message="hello bot"):
    """Send ``bot`` a friend request from ``node``; node's friend number for the bot once both
    sides are connected."""
    address = bot.wait_for(ADDRESS, "the bot's address")[1]
    friend = node.friend_add(address, message)
    bot.wait_for(r"^friend \d+ online", "the bot to see its new friend online", step=node.iterate, timeout=90)
    localnet.wait_until(lambda: friend in node.online, 60, "the bot to be online", step=node.iterate,
                        interval=0.002)
    return friend


def test_echo_bot_echoes_and_keeps_its_profile(network, run_example, tmp_path, monkeypatch):
    profile, secret = tmp_path / "echo.tox", tmp_path / "passphrase"
    secret.write_text("echo's secret\n")
    bot = run_example("echo_bot.py", "--profile", profile, "--name", "echo", "--passphrase-file", secret)
    node = network.node("echo-tester")
    # A stranger's bytes that are not UTF-8, in the request and in a message, stop nothing.
    friend = befriend_bot(node, bot, b"hello \xff bot")
    bot.wait_for(r"^friend \d+ added: [0-9A-F]{64} \('hello \\udcff bot'\)$", "the request's line")
    localnet.iterate_until([node], lambda: node.friend_get_name(friend) == "echo", 30, "the bot's name")
    sent = [(NORMAL, "ping \u00e9"), (ACTION, "waves"), (NORMAL, b"\xff\xfe caf\xe9")]
    for kind, text in sent:
        node.friend_send_message(friend, kind, text)
    localnet.iterate_until([node], lambda: len(node.of("on_friend_message")) >= 3, 30, "the echoes")
    echoed = [(f, kind, text.encode("utf-8", "surrogateescape")) for f, kind, text in node.of("on_friend_message")]
    assert echoed == [(friend, kind, text if type(text) is bytes else text.encode()) for kind, text in sent]
    bot.wait_for(r"^friend \d+: \\udcff\\udcfe caf\\udce9$", "the message's line")

    # A conference: the bot joins when invited and echoes what others say there.
    conference = node.conference_new()
    conference_id = node.conference_get_id(conference)
    node.conference_invite(friend, conference)
    bot.wait_for(rf"^conference {conference_id} joined as \d+$", "the bot to join", step=node.iterate)

    def until_echoed(text, what):
        """Until the bot is in the conference, messages are refused or lost: say it again until heard."""
        due = [0.0]

        def say():
            node.iterate()
            if time.monotonic() > due[0]:
                due[0] = time.monotonic() + 1
                try:
                    node.conference_send_message(conference, NORMAL, text)
                except drellum.OperationFailedError:
                    pass

        echoed = lambda: any(m[0] == conference and m[3] == text and not node.conference_peer_number_is_ours(*m[:2])
                             for m in node.of("on_conference_message"))
        localnet.wait_until(echoed, 90, what, step=say, interval=0.002)

    until_echoed("hello room", "the bot's echo in the conference")
    address = bot.wait_for(ADDRESS, "the address")[0]
    assert bot.stop() == 0

    # Kept encrypted with the passphrase, which the command line never showed.
    stored = profile.read_bytes()
    assert drellum.is_data_encrypted(stored)
    assert drellum.pass_decrypt(stored, "echo's secret").startswith(b"\x00\x00\x00\x00\x1f\x1b\xed\x15")

    # Restarted on its save file, the passphrase from the environment: the same identity, the
    # friend and the conference still there, found by its id.
    monkeypatch.setenv("BOT_PASSPHRASE", "echo's secret")
    again = run_example("echo_bot.py", "--profile", profile)
    again.wait_for(rf"^conference {conference_id} is \d+$", "the bot to find its conference")
    assert address in again.lines and "friends 1" in again.lines
    until_echoed("still there?", "the echo after the restart")
    assert again.stop() == 0
    assert drellum.is_data_encrypted(profile.read_bytes())

    for passphrase, message in ((None, "the profile is encrypted; give its passphrase"),
                                ("guess", "decryption failed: wrong passphrase")):
        if passphrase is None:
            monkeypatch.delenv("BOT_PASSPHRASE")
        else:
            monkeypatch.setenv("BOT_PASSPHRASE", passphrase)
        refused = run_example("echo_bot.py", "--profile", profile, "--seconds", 0)
        assert refused.stop(terminate=False) == 1 and message in refused.output
    monkeypatch.delenv("BOT_PASSPHRASE")
    node.conference_delete(conference)

    profile.write_bytes(b"not a profile")
    broken = run_example("echo_bot.py", "--profile", profile, "--seconds", 0)
    assert broken.stop(terminate=False) == 1
    assert "not a toxcore save file" in broken.output and profile.read_bytes() == b"not a profile"


def test_file_bot_sends_on_request_and_keeps_what_it_gets(network, run_example, tmp_path):
    share, inbox = tmp_path / "share", tmp_path / "inbox"
    share.mkdir()
    offered = random.Random(1).randbytes(200_000)
    (share / "hello.bin").write_bytes(offered)
    # Enough names for a listing longer than one message can be.
    listed = sorted(["hello.bin", *(f"file-{n:03}-with-a-long-name.txt" for n in range(60))])
    for name in listed:
        if name != "hello.bin":
            (share / name).write_bytes(b"")
    bot = run_example("file_bot.py", "--share", share, "--inbox", inbox)
    node = network.node("file-tester")
    friend = befriend_bot(node, bot)

    # The listing comes in as many messages as it needs, none longer than toxcore allows.
    node.friend_send_message(friend, NORMAL, "list")
    listing = lambda: "".join(m for _, _, m in node.of("on_friend_message"))
    localnet.iterate_until([node], lambda: len(listing()) >= len(" ".join(listed)), 30, "the whole listing")
    assert listing() == " ".join(listed) and len(node.of("on_friend_message")) == 2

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


class Caller(ToxAV):
    """The tester's side of a call: keeps what arrives."""

    def __init__(self, tox):
        super().__init__(tox)
        self.states, self.audio, self.video = [], [], []

    def on_call(self, friend_number, audio_enabled, video_enabled):
        raise AssertionError("the bot does not call")

    def on_call_state(self, friend_number, state):
        self.states.append(state)

    def on_audio_bit_rate(self, friend_number, audio_bit_rate):
        pass

    def on_video_bit_rate(self, friend_number, video_bit_rate):
        pass

    def on_audio_receive_frame(self, friend_number, pcm, sample_count, channels, sampling_rate):
        self.audio.append((array("h", pcm), sample_count, channels, sampling_rate))

    def on_video_receive_frame(self, friend_number, width, height, rgb):
        self.video.append((width, height, rgb))


def test_av_bot_answers_sends_tone_and_bars_and_saves_frames(network, run_example, tmp_path):
    frames = tmp_path / "frames"
    bot = run_example("av_bot.py", "--frames", frames, "--keep", 2)
    node = network.node("av-tester")
    friend = befriend_bot(node, bot)
    caller = Caller(node)
    red = bytes([230, 20, 20]) * (64 * 48)
    due = [0.0]

    def step():
        node.iterate()
        caller.iterate()
        if caller.states and time.monotonic() > due[0]:  # answered: send a frame every 50 ms
            caller.video_send_frame(friend, 64, 48, red)
            due[0] = time.monotonic() + 0.05

    try:
        assert caller.call(friend, 48, 1000) is True
        bot.wait_for(r"^answered friend \d+ \(audio 1, video 1\)$", "the bot to answer", step=step)
        path = bot.wait_for(r"^saved (\S+) \(64x48\)$", "the bot to save a frame", step=step)[1]
        localnet.wait_until(lambda: len(caller.audio) >= 25 and caller.video, 30, "the bot's tone and picture",
                            step=step, interval=0.002)
        audio, video = caller.audio, caller.video
    finally:
        caller.call_control(friend, ToxAV.CALL_CONTROL_CANCEL)
        del caller, step

    with Image.open(path) as image:
        assert image.size == (64, 48)
        r, g, b = image.convert("RGB").getpixel((32, 24))
        assert r > 150 and g < 90 and b < 90, (r, g, b)

    # 20 ms frames of the tone, loud once the codec has settled; the bars, white to black.
    assert {(count, channels, rate) for _, count, channels, rate in audio} == {(960, 1, 48000)}
    assert max(max(map(abs, pcm)) for pcm, *_ in audio[-10:]) > 5000
    width, height, rgb = video[-1]
    assert (width, height) == (160, 120) and len(rgb) == 160 * 120 * 3
    row = [tuple(rgb[x * 3:x * 3 + 3]) for x in range(160)]
    assert any(min(p) > 200 for p in row) and any(max(p) < 50 for p in row)


def test_group_bot_invites_and_echoes(network, run_example):
    bot = run_example("group_bot.py", "--title", "Lobby \u00e9", "--name", "groupie")
    node = network.node("group-tester")
    node.self_set_name("tester")
    friend = befriend_bot(node, bot)
    node.friend_send_message(friend, NORMAL, "let me in")
    localnet.iterate_until([node], lambda: node.of("on_conference_invite"), 30, "the bot's invitation")
    inviter, kind, cookie = node.of("on_conference_invite")[0]
    assert (inviter, kind) == (friend, Tox.CONFERENCE_TYPE_TEXT)
    conference = node.conference_join(friend, cookie)
    localnet.iterate_until([node], lambda: node.conference_peer_count(conference) == 2
                           and node.conference_get_title(conference) == "Lobby \u00e9", 30, "the conference")

    node.conference_send_message(conference, ACTION, "waves")
    said = lambda: [m for m in node.of("on_conference_message")
                    if not node.conference_peer_number_is_ours(m[0], m[1])]
    localnet.iterate_until([node], said, 30, "the bot's echo")
    assert said()[0][2:] == (ACTION, "tester said: waves")
    bot.wait_for(r"^conference \d+: tester: waves$", "the bot's log line")


def test_asyncio_bot_replies_from_coroutines_and_streams_to_a_call(network, run_example):
    bot = run_example("asyncio_bot.py", "--name", "loopy")
    node = network.node("asyncio-tester")
    node.self_set_name("tester")
    friend = befriend_bot(node, bot)
    replies = lambda: [m for _, _, m in node.of("on_friend_message")]
    node.friend_send_message(friend, NORMAL, "ping")
    localnet.iterate_until([node], lambda: replies(), 30, "the bot's pong")
    node.friend_send_message(friend, NORMAL, "caf\u00e9")
    localnet.iterate_until([node], lambda: len(replies()) >= 2, 30, "the reply composed in a worker thread")
    assert replies() == ["pong", "hello tester, you said: caf\u00e9"]

    caller = Caller(node)
    step = lambda: (node.iterate(), caller.iterate())
    try:
        assert caller.call(friend, 48, 1000) is True
        bot.wait_for(r"^answered friend \d+$", "the bot to answer", step=step)
        localnet.wait_until(lambda: len(caller.video) >= 5 and caller.audio, 30, "the bot's stream",
                            step=step, interval=0.002)
        bot.wait_for(r"^sent \d+ frames to friend \d+$", "the bot's frame count", step=step)
        assert {(w, h) for w, h, _ in caller.video} == {(320, 240)}
    finally:
        caller.call_control(friend, ToxAV.CALL_CONTROL_CANCEL)
        del caller, step
    bot.wait_for(r"^call with friend \d+ ended$", "the bot to see the call end", step=node.iterate)
    assert bot.stop() == 0 and bot.lines[-1] == "stopped"


@pytest.mark.skipif(drellum.toxcore_version() < (0, 2, 19), reason="group chats need toxcore 0.2.19 or later")
def test_moderator_bot_commands_restart_and_kick(network, run_example, tmp_path):
    profile = tmp_path / "mod.tox"
    bot = run_example("moderator_bot.py", "--profile", profile, "--create", "Lobby", "--name", "mod", "--ban", "spam")
    chat_id = bot.wait_for(r"^group \d+ created: ([0-9A-F]{64})$", "the bot's group")[1]
    node = network.node("mod-tester")
    group = node.group_join(chat_id, "tester")
    localnet.join_group(node, group, lambda: (group,) in node.of("on_group_self_join") and node.of("on_group_peer_join"),
                        node.iterate, 90, what="the tester to join the bot's group")
    replies = lambda: [m[3] for m in node.of("on_group_message")]

    def ask(text, reply, what, timeout=90):
        """Says ``text`` (again every few seconds: after a restart the bot may not hear yet) until ``reply``."""
        due = [0.0]

        def step():
            node.iterate()
            if time.monotonic() > due[0]:
                due[0] = time.monotonic() + 5
                node.group_send_message(group, NORMAL, text)
        localnet.wait_until(lambda: any(reply in m for m in replies()), timeout, what, step=step, interval=0.002)

    ask("!help", "commands: !help", "the bot's help")
    ask("!mod", "tester is a moderator now", "the bot to make the tester moderator")
    localnet.iterate_until([node], lambda: node.group_self_get_role(group) == Tox.GROUP_ROLE_MODERATOR, 30,
                           "the tester's new role")
    ask("!topic rules: be nice", "topic set by tester", "the bot to set the topic")
    localnet.iterate_until([node], lambda: node.group_get_topic(group) == "rules: be nice", 30, "the new topic")

    # Restarted from its profile, the bot is back in the same group and founds no other.
    assert bot.stop() == 0
    bot = run_example("moderator_bot.py", "--profile", profile, "--create", "Lobby", "--name", "mod", "--ban", "spam")
    bot.wait_for(rf"^group \d+ joined: {chat_id} \('Lobby'\)$", "the restarted bot back in its group",
                 step=node.iterate, timeout=240)
    assert "created" not in bot.output
    node.events.clear()
    ask("!peers", "peers here", "the restarted bot to answer", timeout=240)

    node.group_send_message(group, NORMAL, "buy SPAM now")
    bot.wait_for(r"^group \d+: kicked tester$", "the bot to kick the spammer", step=node.iterate)
    localnet.iterate_until([node], lambda: any(m[3] == Tox.GROUP_MOD_EVENT_KICK for m in node.of("on_group_moderation")),
                           60, "the tester to learn it was kicked")
    node.kill()


@pytest.mark.skipif(drellum.toxcore_version() < (0, 2, 19), reason="group chats need toxcore 0.2.19 or later")
def test_moderator_bot_takes_a_friends_invitation_to_a_private_group(network, run_example):
    bot = run_example("moderator_bot.py", "--name", "mod")
    node = network.node("mod-inviter")
    friend = befriend_bot(node, bot)
    group = node.group_new(Tox.GROUP_PRIVACY_STATE_PRIVATE, "Back room", "tester")
    node.group_invite_friend(group, friend)
    bot.wait_for(r"^accepted friend \d+'s invitation to 'Back room' as group \d+$", "the bot to accept",
                 step=node.iterate)
    localnet.iterate_until([node], lambda: any(g == group and node.group_peer_get_name(g, p) == "mod"
                                               for g, p in node.of("on_group_peer_join")),
                           90, "the bot to join the private group")
    due = [0.0]

    def step():
        node.iterate()
        if time.monotonic() > due[0]:
            due[0] = time.monotonic() + 5
            try:
                node.group_send_message(group, NORMAL, "!help")
            except drellum.OperationFailedError as e:  # just after the join: no way to the bot yet
                assert "the packet failed to send" in str(e)
    localnet.wait_until(lambda: any(m[0] == group and m[3].startswith("commands: !help") for m in node.of("on_group_message")),
                        60, "the bot's help in the private group", step=step, interval=0.002)
    assert bot.stop() == 0
    node.kill()


def test_echo_bot_offers_its_avatar_and_keeps_friends_avatars_once(network, run_example, tmp_path):
    """The bot offers its avatar under toxcore's hash of it each time a friend comes online,
    downloads a friend's avatar, and cancels an offer of the avatar it already has."""
    picture, store, profile = tmp_path / "bot.png", tmp_path / "avatars", tmp_path / "echo.tox"
    ours, theirs = random.Random(7).randbytes(9000), random.Random(8).randbytes(6000)
    picture.write_bytes(ours)
    args = ("--profile", profile, "--avatar", picture, "--avatars", store)
    bot = run_example("echo_bot.py", *args)
    node = network.node("avatar-tester")
    got, ended, controls = {}, [], []

    def offer(f, number, kind, size, name):
        if kind == Tox.FILE_KIND_AVATAR:
            got[number] = bytearray()
            ended.append(None)  # a placeholder until this transfer ends
            node.file_control(f, number, RESUME)

    def chunk(f, number, position, data):
        if data is None:
            ended[-1] = bytes(got[number])
        else:
            got[number][position:position + len(data)] = data

    def chunk_request(f, number, position, length):
        if length:
            node.file_send_chunk(f, number, position, theirs[position:position + length])

    node.handlers["on_file_recv"] = offer
    node.handlers["on_file_recv_chunk"] = chunk
    node.handlers["on_file_chunk_request"] = chunk_request
    node.handlers["on_file_recv_control"] = lambda f, number, control: controls.append((number, control))
    friend = befriend_bot(node, bot)
    localnet.iterate_until([node], lambda: ended and ended[-1] is not None, 60, "the bot's avatar")
    offered = node.of("on_file_recv")[0]
    assert offered[2:4] == (Tox.FILE_KIND_AVATAR, len(ours))
    assert ended == [ours]

    # Ours, offered twice: downloaded the first time, refused as unchanged the second.
    for attempt in ("saved", "unchanged"):
        controls.clear()
        number = node.file_send(friend, Tox.FILE_KIND_AVATAR, len(theirs), drellum.hash(theirs), "")
        line = r"saved \(6000 bytes\)" if attempt == "saved" else "unchanged"
        bot.wait_for(rf"^avatar of friend \d+ {line}$", f"the bot's avatar line ({attempt})", step=node.iterate)
    localnet.iterate_until([node], lambda: (number, Tox.FILE_CONTROL_CANCEL) in controls, 30,
                           "the bot to cancel the known avatar")
    assert [p.read_bytes() for p in store.iterdir()] == [theirs]
    assert [p.name for p in store.iterdir()] == [node.self_get_keys()[0]]
    assert bot.stop() == 0

    # A new connection, after a restart: the avatar is offered again, under the same id.
    again = run_example("echo_bot.py", *args)
    localnet.iterate_until([node], lambda: len(ended) == 2 and ended[-1] is not None, 90,
                           "the avatar offered again after the restart")
    assert ended == [ours, ours]
    assert again.stop() == 0


def test_av_bot_joins_text_and_av_conferences(network, run_example):
    bot = run_example("av_bot.py")
    node = network.node("invite-tester")
    friend = befriend_bot(node, bot)
    caller = Caller(node)  # a ToxAV makes an AV conference of its own
    (av_conference,) = node.conference_get_chatlist()
    assert node.conference_get_type(av_conference) == Tox.CONFERENCE_TYPE_AV
    text_conference = node.conference_new()
    step = lambda: (node.iterate(), caller.iterate())
    for conference, kind in ((text_conference, "text"), (av_conference, "AV")):
        node.conference_invite(friend, conference)
        bot.wait_for(rf"^joined {kind} conference {node.conference_get_id(conference)} as \d+$",
                     f"the bot to join the {kind} conference", step=step)
        localnet.wait_until(lambda: node.conference_peer_count(conference) == 2, 30,
                            f"the bot in the {kind} conference", step=step, interval=0.002)
    assert bot.stop() == 0
    del caller, step
