import threading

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
]


def test_guard_table_is_complete():
    handlers = [n for n in vars(Tox) if n.startswith("on_")]
    methods = [n for n, v in vars(Tox).items() if callable(v) and not n.startswith(("on_", "__"))]
    assert len(handlers) == 18 and sorted(methods) == sorted(n for n, _ in GUARDED) and len(GUARDED) == 56


@pytest.fixture
def killed(tox):
    assert tox.kill() is None
    return tox


# Methods the interpreter calls without arguments: it refuses any before the method runs.
NO_ARGUMENTS = {
    "self_get_address", "self_get_name", "self_get_name_size", "self_get_status_message",
    "self_get_status_message_size", "self_get_status", "self_get_friend_list_size", "self_get_friend_list",
    "self_get_nospam", "self_get_keys", "self_get_connection_status", "kill", "iteration_interval", "iterate",
    "get_savedata_size", "get_savedata",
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
    """Calls a handler makes on its own object, and calls from other threads meanwhile."""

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

    def test_other_threads_are_refused_while_a_handler_runs(self, connected):
        errors = []

        def other_thread():
            for call in (connected.b.self_get_nospam, connected.b.iterate, connected.b.kill):
                try:
                    call()
                except OperationFailedError as e:
                    errors.append(str(e))

        def handler(*args):
            t = threading.Thread(target=other_thread)
            t.start()
            t.join()

        assert self.deliver(connected, handler) == []
        assert errors == ["toxcore instance is in use by another thread (inside an event handler)"] * 3
        assert connected.b.self_get_nospam() >= 0
