"""The options after the nine: read only when the options object has them."""
import pytest

from drellum import OperationFailedError, Tox
from conftest import fresh_options

FLAGS = ["local_discovery_enabled", "hole_punching_enabled", "dht_announcements_enabled"]


def with_attrs(**attrs):
    """Options on a fresh port with further attributes (absent from the dataclass)."""
    opts = fresh_options()
    for name, value in attrs.items():
        setattr(opts, name, value)
    return opts


@pytest.fixture
def nine_only():
    """An options object with exactly the nine attributes."""
    class Nine:
        pass
    opts, source = Nine(), fresh_options()
    for name in ("savedata_data", "proxy_host", "proxy_port", "proxy_type", "ipv6_enabled", "udp_enabled",
                 "start_port", "end_port", "tcp_port"):
        setattr(opts, name, getattr(source, name))
    return opts


def test_the_nine_alone_still_make_a_node(nine_only, tox):
    node = Tox(nine_only)
    try:
        assert node.self_get_udp_port() == nine_only.start_port
    finally:
        node.kill()
    nine_only.savedata_data = tox.get_savedata()  # without savedata_type: a toxcore save
    node = Tox(nine_only)
    try:
        assert node.self_get_address() == tox.self_get_address()
    finally:
        node.kill()


def test_secret_key_gives_that_identity(tox):
    public, secret = tox.self_get_keys()
    node = Tox(with_attrs(savedata_data=bytes.fromhex(secret), savedata_type=Tox.SAVEDATA_TYPE_SECRET_KEY))
    try:
        assert node.self_get_keys() == (public, secret)
        assert node.self_get_address()[:64] == public
    finally:
        node.kill()


@pytest.mark.parametrize("savedata_type,same", [(Tox.SAVEDATA_TYPE_TOX_SAVE, True), (Tox.SAVEDATA_TYPE_NONE, False)],
                         ids=["tox-save", "none"])
def test_savedata_type_says_how_the_data_is_taken(tox, savedata_type, same):
    node = Tox(with_attrs(savedata_data=tox.get_savedata(), savedata_type=savedata_type))
    try:
        assert (node.self_get_address() == tox.self_get_address()) is same
    finally:
        node.kill()


@pytest.mark.parametrize("attrs,error,match", [
    ({"savedata_type": Tox.SAVEDATA_TYPE_SECRET_KEY, "savedata_data": bytes(31)}, ValueError,
     "savedata_data must be a 32-byte secret key with SAVEDATA_TYPE_SECRET_KEY, not 31 bytes"),
    ({"savedata_type": Tox.SAVEDATA_TYPE_SECRET_KEY}, ValueError, "not 0 bytes"),
    ({"savedata_type": 3}, ValueError, "savedata_type must be one of the SAVEDATA_TYPE_\\* constants, not 3"),
    ({"savedata_type": -1}, ValueError, "not -1"),
    ({"savedata_type": "1"}, TypeError, "options.savedata_type must be an int, not str"),
    ({"savedata_type": 2 ** 64}, OverflowError, "options.savedata_type does not fit"),
    *[({flag: 1}, TypeError, f"options.{flag} must be a bool, not int") for flag in FLAGS],
    ({"local_discovery_enabled": None}, TypeError, "must be a bool, not NoneType"),
])
def test_bad_values_name_the_attribute_and_leave_the_object_killed(tox, attrs, error, match):
    with pytest.raises(error, match=match):
        tox.__init__(with_attrs(**attrs))
    with pytest.raises(OperationFailedError, match="^toxcore object killed.$"):
        tox.self_get_address()


@pytest.mark.parametrize("flag", FLAGS)
@pytest.mark.parametrize("value", [True, False])
def test_flags_take_bools(flag, value):
    node = Tox(with_attrs(**{flag: value}))
    try:
        assert len(node.self_get_address()) == 76
    finally:
        node.kill()


def test_attribute_errors_other_than_missing_pass_through():
    class Broken:
        def __getattr__(self, name):
            if name == "hole_punching_enabled":
                raise RuntimeError("broken options")
            raise AttributeError(name)

    opts = Broken()
    for name, value in vars(fresh_options()).items():
        object.__setattr__(opts, name, value)
    with pytest.raises(RuntimeError, match="broken options"):
        Tox(opts)
