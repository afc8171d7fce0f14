import pytest

import drellum
from drellum import OperationFailedError, Tox
from conftest import fresh_options
from localnet import Options

KILLED = "toxcore object killed."

# Every guarded method with plausible arguments.
GUARDED = [
    ("self_get_address", ()), ("friend_add", ("00" * 38, "hi")), ("friend_add_norequest", ("00" * 38,)),
    ("friend_by_public_key", ("00" * 32,)), ("friend_get_public_key", (0,)), ("friend_delete", (0,)),
    ("friend_get_connection_status", (0,)), ("friend_exists", (0,)), ("friend_send_message", (0, 0, "x")),
    ("self_set_name", ("x",)), ("self_get_name", ()), ("self_get_name_size", ()), ("friend_get_name", (0,)),
    ("friend_get_name_size", (0,)), ("self_set_status_message", ("x",)), ("self_set_status", (0,)),
    ("friend_get_status_message_size", (0,)), ("friend_get_status_message", (0,)),
    ("self_get_status_message", ()), ("self_get_status_message_size", ()), ("friend_get_status", (0,)),
    ("self_get_status", ()), ("friend_get_last_online", (0,)), ("self_set_typing", (0, 1)),
    ("friend_get_typing", (0,)), ("self_get_friend_list_size", ()), ("self_get_friend_list", ()),
    ("conference_get_title", (0,)), ("conference_set_title", (0, "t")), ("conference_get_type", (0,)),
    ("conference_new", ()), ("conference_delete", (0,)), ("conference_peer_get_name", (0, 0)),
    ("conference_invite", (0, 0)), ("conference_join", (0, b"c")), ("conference_send_message", (0, 0, "m")),
    ("conference_peer_count", (0,)), ("conference_get_chatlist_size", ()),
    ("conference_peer_number_is_ours", (0, 0)), ("conference_get_chatlist", ()),
    ("file_send", (0, 0, 1, "i" * 32, "f")), ("file_control", (0, 0, 0)), ("file_send_chunk", (0, 0, 0, b"d")),
    ("file_seek", (0, 0, 0)), ("file_get_file_id", (0, 0)), ("self_get_nospam", ()),
    ("self_set_nospam", (1,)), ("self_get_keys", ()), ("bootstrap", ("127.0.0.1", 1, "00" * 32)),
    ("add_tcp_relay", ("127.0.0.1", 1, "00" * 32)), ("self_get_connection_status", ()), ("kill", ()),
    ("iteration_interval", ()), ("iterate", ()), ("get_savedata_size", ()), ("get_savedata", ()),
    ("friend_send_lossy_packet", (0, b"\xc8")), ("friend_send_lossless_packet", (0, b"\xa0")),
    ("conference_get_id", (0,)), ("conference_by_id", ("00" * 32,)), ("conference_peer_get_public_key", (0, 0)),
    ("conference_offline_peer_count", (0,)), ("conference_offline_peer_get_name", (0, 0)),
    ("conference_offline_peer_get_public_key", (0, 0)), ("conference_offline_peer_get_last_active", (0, 0)),
    ("conference_set_max_offline", (0, 5)), ("self_get_udp_port", ()), ("self_get_tcp_port", ()),
    ("self_get_dht_id", ()),
    # The new group chats (on a toxcore without them too: the guard comes before the refusal).
    ("group_new", (0, "g", "me")), ("group_join", ("00" * 32, "me")), ("group_is_connected", (0,)),
    ("group_disconnect", (0,)), ("group_reconnect", (0,)), ("group_leave", (0,)), ("group_self_set_name", (0, "n")),
    ("group_self_get_name", (0,)), ("group_self_set_status", (0, 0)), ("group_self_get_status", (0,)),
    ("group_self_get_role", (0,)), ("group_self_get_peer_id", (0,)), ("group_self_get_public_key", (0,)),
    ("group_peer_get_name", (0, 0)), ("group_peer_get_status", (0, 0)), ("group_peer_get_role", (0, 0)),
    ("group_peer_get_connection_status", (0, 0)), ("group_peer_get_public_key", (0, 0)),
    ("group_set_topic", (0, "t")), ("group_get_topic", (0,)), ("group_get_name", (0,)), ("group_get_chat_id", (0,)),
    ("group_by_id", ("00" * 32,)), ("group_get_number_groups", ()), ("group_get_privacy_state", (0,)),
    ("group_get_voice_state", (0,)), ("group_get_topic_lock", (0,)), ("group_get_peer_limit", (0,)),
    ("group_get_password", (0,)), ("group_send_message", (0, 0, "m")), ("group_send_private_message", (0, 0, 0, "m")),
    ("group_send_custom_packet", (0, True, b"p")), ("group_send_custom_private_packet", (0, 0, True, b"p")),
    ("group_invite_friend", (0, 0)), ("group_invite_accept", (0, b"i", "me")), ("group_set_password", (0, "pw")),
    ("group_set_topic_lock", (0, 0)), ("group_set_voice_state", (0, 0)), ("group_set_privacy_state", (0, 0)),
    ("group_set_peer_limit", (0, 10)), ("group_set_ignore", (0, 0, True)), ("group_set_role", (0, 0, 2)),
    ("group_kick_peer", (0, 0)),
]


def test_guard_table_is_complete():
    handlers = [n for n in vars(Tox) if n.startswith("on_")]
    methods = [n for n, v in vars(Tox).items() if callable(v) and not n.startswith(("on_", "__"))]
    assert len(handlers) == 22 + 18 and sorted(methods) == sorted(n for n, _ in GUARDED) and len(GUARDED) == 69 + 43


@pytest.fixture
def killed(tox):
    assert tox.kill() is None
    return tox


# Methods the interpreter calls without arguments: it refuses any before the method runs.
NO_ARGUMENTS = {
    "self_get_address", "self_get_name", "self_get_name_size", "self_get_status_message",
    "self_get_status_message_size", "self_get_status", "self_get_friend_list_size", "self_get_friend_list",
    "self_get_nospam", "self_get_keys", "self_get_connection_status", "kill", "iteration_interval", "iterate",
    "get_savedata_size", "get_savedata", "self_get_udp_port", "self_get_tcp_port", "self_get_dht_id",
    "group_get_number_groups",
}


@pytest.mark.parametrize("name,args", GUARDED, ids=[n for n, _ in GUARDED])
def test_killed_guard(killed, name, args):
    method = getattr(killed, name)
    with pytest.raises(OperationFailedError, match=f"^{KILLED}$"):
        method(*args)
    if name in NO_ARGUMENTS:
        with pytest.raises(TypeError, match="takes no arguments"):
            method(1)
    else:
        # The guard comes before argument parsing.
        with pytest.raises(OperationFailedError, match=f"^{KILLED}$"):
            method(*args, object(), object(), object(), object(), object(), object())


def test_default_handlers_accept_anything_and_return_none(tox):
    assert tox.on_friend_message(1, 2, "x") is None and tox.on_log() is None
    with pytest.raises(TypeError):
        tox.on_log(level=1)


def test_live_instance(tox):
    assert isinstance(tox.iteration_interval(), int) and tox.iteration_interval() >= 0
    assert tox.iterate() is None


@pytest.mark.parametrize("call", [lambda: Tox(), lambda: Tox(options=fresh_options())],
                         ids=["no-argument", "keyword-only"])
def test_construction_needs_options(call):
    with pytest.raises(TypeError, match="^must supply a ToxOptions param$"):
        call()


def test_keywords_besides_options_are_ignored():
    tox = Tox(fresh_options(), extra=1)
    tox.kill()


def test_reinit_replaces_instance_and_bad_reinit_leaves_killed(tox):
    first = tox.self_get_address()
    tox.__init__(fresh_options())
    assert tox.self_get_address() != first
    with pytest.raises(TypeError, match="must supply a ToxOptions param"):
        tox.__init__()
    with pytest.raises(OperationFailedError, match=KILLED):
        tox.self_get_address()
    tox.__init__(fresh_options())
    assert len(tox.self_get_address()) == 76


@pytest.mark.parametrize("attr,value,error,match", [
    ("savedata_data", "text", TypeError, "savedata_data must be bytes"),
    ("proxy_host", b"host", TypeError, "proxy_host must be a str"),
    ("proxy_host", "\ud800", UnicodeEncodeError, "surrogates"),
    ("proxy_port", "1", TypeError, "proxy_port must be an int, not str"),
    ("proxy_type", None, TypeError, "proxy_type must be an int"),
    ("start_port", 1.5, TypeError, "start_port must be an int, not float"),
    ("end_port", 2 ** 64, OverflowError, "end_port does not fit"),
    ("tcp_port", -2 ** 63 - 1, OverflowError, "tcp_port does not fit"),
])
def test_bad_option_values(attr, value, error, match):
    opts = fresh_options(**{attr: value})
    with pytest.raises(error, match=match):
        Tox(opts)


@pytest.mark.parametrize("missing", [
    "savedata_data", "proxy_host", "proxy_port", "proxy_type", "ipv6_enabled", "udp_enabled",
    "start_port", "end_port", "tcp_port"])
def test_missing_option_leaves_object_killed(missing):
    class Partial:
        pass
    opts = Partial()
    for name, value in vars(fresh_options()).items():
        if name != missing:
            setattr(opts, name, value)
    tox = Tox(fresh_options())
    with pytest.raises(AttributeError, match=missing):
        tox.__init__(opts)
    with pytest.raises(OperationFailedError, match=KILLED):
        tox.self_get_address()


def test_ports_take_low_16_bits(ports):
    port = ports.take()
    holder = Tox(Options(start_port=port + 65536, end_port=port + 65536))
    try:
        with pytest.raises(OperationFailedError, match=r"^failed to initialize toxcore: 3$"):
            Tox(Options.on_port(port))
    finally:
        holder.kill()


def test_on_log_for_instances_from_options(ports):
    port = ports.take()
    holder = Tox(Options.on_port(port))

    class Logged(Tox):
        def __init__(self, options):
            self.lines = []
            super().__init__(options)

        def on_log(self, *args):
            self.lines.append(args)

    node = Logged.__new__(Logged)
    node.lines = []
    try:
        with pytest.raises(OperationFailedError, match="failed to initialize toxcore: 3"):
            node.__init__(Options.on_port(port))
        assert node.lines, "toxcore logs the failed bind"
        level, file, line, func, message = node.lines[0]
        assert level == Tox.LOG_LEVEL_ERROR and isinstance(file, str) and isinstance(line, int)
        assert isinstance(func, str) and "bind" in message
    finally:
        holder.kill()


def test_on_log_exception_outside_iterate_is_reported(ports, unraisable):
    port = ports.take()
    holder = Tox(Options.on_port(port))

    class Raising(Tox):
        def on_log(self, *args):
            raise RuntimeError("from on_log")

    try:
        with pytest.raises(OperationFailedError, match="failed to initialize toxcore: 3"):
            Raising(Options.on_port(port))
        assert [type(u.exc_value) for u in unraisable][:1] == [RuntimeError]
    finally:
        holder.kill()


class TestInsideHandlers:
    """Calls a handler makes on its own object (other threads: tests/test_threads.py)."""

    def deliver(self, pair, handler):
        """Runs ``handler`` inside bob's on_friend_message; returns what iterate() raised."""
        pair.b.handlers["on_friend_message"] = handler
        pair.a.friend_send_message(pair.a_friend, Tox.MESSAGE_TYPE_NORMAL, "poke")
        return pair.wait_collecting(lambda: pair.b.of("on_friend_message"), "the poke")

    # kill() from a handler is deferred instead (tests/test_endings.py).
    @pytest.mark.parametrize("method", ["iterate", "__init__"])
    def test_reentering_is_refused(self, connected, method):
        b = connected.b
        # Tox's own __init__: the recording subclass would reset its records first.
        call = {"iterate": b.iterate, "__init__": lambda: Tox.__init__(b, fresh_options())}[method]
        raised = self.deliver(connected, lambda *a: call())
        assert len(raised) == 1 and isinstance(raised[0], OperationFailedError)
        assert str(raised[0]) == f"{method}() cannot be called from inside an event handler of the same object"
        assert b.friend_exists(connected.b_friend)

    def test_nested_calls_on_the_same_thread_work(self, connected):
        seen = []
        raised = self.deliver(connected, lambda *a: seen.append(connected.b.friend_get_name(connected.b_friend)))
        assert raised == [] and seen == [connected.b.friend_get_name(connected.b_friend)]


DEFAULT_RANGE = range(33445, 33546)  # toxcore's default ports, where construction's default instance goes


@pytest.fixture
def default_range_taken():
    """Every port of toxcore's default range bound by another socket."""
    import socket

    taken = []
    try:
        for port in DEFAULT_RANGE:
            taken.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            taken[-1].bind(("0.0.0.0", port))
        yield
    finally:
        for sock in taken:
            sock.close()


def test_default_instance_is_live_when_it_can_be_made():
    bare = Tox.__new__(Tox)
    assert len(bare.self_get_address()) == 76
    bare.kill()


class UsesBeforeBaseInit(Tox):
    """Uses the default instance before the base __init__ replaces it."""

    def __init__(self, options):
        self.before = (self.self_get_address(), self.self_get_udp_port(), self.iterate())
        super().__init__(options)


def test_default_instance_before_init_is_replaced(ports):
    port = ports.take()
    node = UsesBeforeBaseInit(Options.on_port(port))
    try:
        address, default_port, iterated = node.before
        assert len(address) == 76 and default_port in DEFAULT_RANGE and iterated is None
        # The configured instance took its place: a new identity on the configured port, and the
        # default instance's port is free again.
        assert node.self_get_address() != address and node.self_get_udp_port() == port
        Tox(Options(start_port=default_port, end_port=default_port)).kill()
    finally:
        node.kill()


def test_default_instance_ends_with_the_object():
    bare = Tox.__new__(Tox)
    default_port = bare.self_get_udp_port()
    del bare
    Tox(Options(start_port=default_port, end_port=default_port)).kill()


def test_construction_without_a_default_instance(default_range_taken):
    tox = Tox(fresh_options())
    assert len(tox.self_get_address()) == 76 and tox.iterate() is None
    tox.kill()

    class NoBaseInit(Tox):
        def __init__(self):
            pass

    for bare in (Tox.__new__(Tox), NoBaseInit()):
        for call in (bare.self_get_address, bare.iterate, bare.kill, lambda: drellum.ToxAV(bare)):
            with pytest.raises(OperationFailedError, match=f"^{KILLED}$"):
                call()
        # __init__ still makes the configured instance.
        Tox.__init__(bare, fresh_options())
        assert len(bare.self_get_address()) == 76
        bare.kill()


def test_many_instances_in_one_process():
    """150 live identities, as a bridge keeps: the first 101 take toxcore's default range, the
    others ports of their own."""
    import os
    import resource

    # Each instance holds one UDP socket.
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < len(os.listdir("/proc/self/fd")) + 150 + 50:
        pytest.skip(f"the file descriptor limit {soft} leaves no room for 150 instances")
    nodes = []
    try:
        for i in range(150):
            nodes.append(Tox(Options() if i < len(DEFAULT_RANGE) else fresh_options()))
        for node in nodes:
            node.iterate()
        assert len({node.self_get_address() for node in nodes}) == 150
        # The default range is full: one more there fails, while construction itself does not.
        with pytest.raises(OperationFailedError, match=r"^failed to initialize toxcore: 3$"):
            Tox(Options())
    finally:
        for node in nodes:
            node.kill()


class Reentering(Options):
    """Options whose start_port getter sets the same Tox up again (and records what that raised)."""

    def __init__(self, tox, port, inner_port):
        super().__init__(start_port=port, end_port=port)
        self._start = port
        self.tox, self.inner_port, self.refused = tox, inner_port, []

    @property
    def start_port(self):
        try:
            Tox.__init__(self.tox, Options.on_port(self.inner_port))
        except OperationFailedError as e:
            self.refused.append(str(e))
        return self._start

    @start_port.setter
    def start_port(self, value):
        pass


def test_init_from_inside_set_up_is_refused(ports):
    tox = Tox(fresh_options())
    port, inner_port = ports.take(), ports.take()
    options = Reentering(tox, port, inner_port)
    tox.__init__(options)
    assert options.refused == ["__init__() cannot be called while the same object is being set up"]
    assert len(tox.self_get_address()) == 76
    # The configured instance is the only one: once it is ended, both ports are free.
    tox.kill()
    for free in (port, inner_port):
        Tox(Options.on_port(free)).kill()


def test_init_from_on_log_inside_tox_new_is_refused(ports):
    port = ports.take()
    holder = Tox(Options.on_port(port))
    refused = []

    class Logged(Tox):
        def on_log(self, *args):
            try:
                Tox.__init__(self, fresh_options())
            except OperationFailedError as e:
                refused.append(str(e))

    node = Logged.__new__(Logged)
    try:
        with pytest.raises(OperationFailedError, match="^failed to initialize toxcore: 3$"):
            node.__init__(Options.on_port(port))
        assert refused and set(refused) == {"__init__() cannot be called while the same object is being set up"}
        with pytest.raises(OperationFailedError, match=f"^{KILLED}$"):
            node.self_get_address()
    finally:
        holder.kill()
