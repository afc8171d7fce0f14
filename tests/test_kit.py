"""The test kit itself: the namespace it makes confines the nodes, pytest started plainly (as root
and as an ordinary user) gets one, a process it cannot confine skips the tests that need nodes,
the session pair comes back after a long idle test, the drellum bootstrap node serves, a
faulty link drops the share of packets it is told to, a group join that heard nothing
starts again, and a join by invitation that heard no peer is left and the invitation sent again."""
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import pytest

import drellum
from drellum import OperationFailedError, Tox
from drellum_testing import (BootstrapNode, Node, Options, WaitTimeout, befriend, isolation, join_by_invitation,
                             join_group, only_loopback, wait_until)
from drellum_testing.link import setns


# The kit is pure Python: the sanitizer builds add nothing to its slow tests but time.
not_under_sanitizers = pytest.mark.skipif("LD_PRELOAD" in os.environ,
                                          reason="pure Python, run by the suite without the sanitizers")


@pytest.fixture
def host_netns(tox_isolation):
    """A descriptor on the network namespace the test process left (root mode only)."""
    if tox_isolation.host_netns is None:
        pytest.skip(f"the process did not leave a namespace it may go back to (mode {tox_isolation.mode})")
    return tox_isolation.host_netns


def in_netns(fd, work):
    """Runs ``work()`` on a thread of its own in the namespace ``fd``: sockets made there stay there."""
    result, failed = [], []

    def run():
        try:
            setns(fd)
            result.append(work())
        except BaseException as e:  # noqa: B036 (handed to the caller)
            failed.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(30)
    if failed:
        raise failed[0]
    return result[0]


def test_the_namespace_holds_only_loopback_and_it_is_up(tox_isolation):
    assert tox_isolation.confined, tox_isolation
    assert only_loopback()
    assert isolation.loopback_is_up()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        with pytest.raises(OSError):  # no route: nothing but 127.0.0.0/8 is reachable
            s.sendto(b"x", ("192.0.2.1", 9))


def test_node_packets_reach_nothing_outside(host_netns, tox_ports):
    def outside():
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # The host's own address on its way out (connecting a UDP socket sends nothing).
        try:
            probe.connect(("192.0.2.1", 9))
            address = probe.getsockname()[0]
        except OSError:
            address = None
        udp.bind(("0.0.0.0", 0))
        tcp.bind(("0.0.0.0", udp.getsockname()[1]))
        tcp.listen()
        probe.close()
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        return udp, tcp, probe, address

    udp, tcp, probe, address = in_netns(host_netns, outside)
    try:
        if address is None or address.startswith("127."):
            pytest.skip("the host has no address besides loopback")
        port = udp.getsockname()[1]
        udp.settimeout(5)
        tcp.setblocking(False)
        probe.sendto(b"control", (address, port))  # from outside to outside: the listener hears it
        assert udp.recvfrom(100)[0] == b"control"
        udp.setblocking(False)

        node = Node(Options.on_port(tox_ports.take(), local_discovery_enabled=True), "confined")
        key = "AB" * 32
        try:
            for every in range(5):
                for method in (node.bootstrap, node.add_tcp_relay):
                    try:
                        method(address, port, key)
                    except OperationFailedError:
                        pass  # toxcore may find the address unreachable right away
                end = time.monotonic() + 2
                while time.monotonic() < end:
                    node.iterate()
                    time.sleep(0.01)
        finally:
            node.kill()
        with pytest.raises(BlockingIOError):
            print("the node reached the host:", udp.recvfrom(2048))
        with pytest.raises(BlockingIOError):
            print("the node connected to the host:", tcp.accept())
    finally:
        for s in (udp, tcp, probe):
            s.close()


OUTSIDE_TESTS = """
import drellum_testing
from drellum_testing import isolation, only_loopback


def test_confined(tox_isolation):
    assert tox_isolation.mode == {mode!r}, tox_isolation
    assert only_loopback()


def test_friends(tox_pair):
    tox_pair.a.friend_send_message(tox_pair.a_friend, 0, "over loopback")
    tox_pair.wait(lambda: tox_pair.b.of("on_friend_message"), "the message")
"""

NEEDS_NODES = """
def test_needs_nodes(tox_node):
    raise AssertionError("a node fixture ran in a process that is not confined")
"""


@pytest.fixture
def outside_dir():
    """A directory that an ordinary user may read too (pytest's tmp_path is root's alone)."""
    path = Path(tempfile.mkdtemp(prefix="drellum-kit-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def run_outside(host_netns, tmp_path, source, user=None, args=(), prelude=""):
    """pytest on ``source`` in a fresh interpreter started in the host's network namespace (as
    ``user`` if given), the way a user starts it; its output."""
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    (tmp_path / "test_outside.py").write_text(textwrap.dedent(source))
    for name in ("pytest.ini", "test_outside.py"):
        (tmp_path / name).chmod(0o644)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "").replace("log_path=", f"log_path={tmp_path}/asan-ignored-")
    command = ["nsenter", f"--net=/proc/self/fd/{host_netns}"]
    if user is not None:
        command += ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
        env["HOME"] = str(tmp_path)
    script = f"{prelude}import sys, pytest; sys.exit(pytest.main(sys.argv[1:]))"
    command += [sys.executable, "-c", script, "-p", "no:cacheprovider", "-rs", "-q", "test_outside.py", *args]
    done = subprocess.run(command, cwd=tmp_path, env=env, pass_fds=[host_netns], capture_output=True, text=True,
                          timeout=600)
    return done.returncode, done.stdout + done.stderr


def user_namespace_refused() -> str:
    """Why this process (root) cannot make a user namespace, or "" if it can. The kernel refuses
    one to every process in a chroot, as under ./run test --distro."""
    done = subprocess.run(["unshare", "--user", "true"], capture_output=True, text=True, timeout=60)
    return "" if done.returncode == 0 else done.stderr.strip() or f"status {done.returncode}"


@not_under_sanitizers
def test_plain_pytest_as_root_gets_a_namespace(host_netns, outside_dir):
    code, out = run_outside(host_netns, outside_dir, OUTSIDE_TESTS.format(mode="root"))
    assert code == 0 and "2 passed" in out, out


@not_under_sanitizers
def test_plain_pytest_as_an_ordinary_user_gets_a_user_namespace(host_netns, outside_dir):
    refused = user_namespace_refused()
    if refused:
        pytest.skip(f"no user namespace can be made here even as root ({refused}: a chroot?); "
                    "./run check-kit runs the kit as an ordinary user on the host")
    user = pwd.getpwnam("nobody")
    probe = subprocess.run(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                            sys.executable, "-c", "import drellum, drellum_testing"], cwd="/", capture_output=True,
                           text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"nobody cannot run this interpreter with drellum ({probe.stderr.strip()[-200:]}); "
                    "./run check-kit runs the kit as an ordinary user from a venv of its own")
    code, out = run_outside(host_netns, outside_dir, OUTSIDE_TESTS.format(mode="user"), user=user)
    assert code == 0 and "2 passed" in out, out


def test_a_process_it_cannot_confine_skips_the_node_tests(host_netns, outside_dir):
    # A thread already running: neither namespace can be entered by the whole process.
    prelude = "import threading, time; threading.Thread(target=time.sleep, args=(60,), daemon=True).start(); "
    code, out = run_outside(host_netns, outside_dir, NEEDS_NODES, prelude=prelude)
    assert code == 0 and "1 skipped" in out, out
    assert "no Tox nodes outside a private network namespace: the test process already runs 2 threads" in out, out


# toxcore drops a friend it has not heard from for 32 s.
IDLE = 45
idled = []


@not_under_sanitizers
class TestSessionPairAfterIdling:
    def test_idle_longer_than_toxcores_friend_timeout(self, tox_pair):
        time.sleep(IDLE)  # the pair is not iterated meanwhile
        idled.append(tox_pair)

    def test_next_use_finds_them_connected_again(self, tox_pair, tox_network):
        if not idled:
            pytest.skip("runs after the idle test")
        assert tox_network.found_down, "the friends were never seen offline: the idle test proved nothing"
        tox_pair.a.friend_send_message(tox_pair.a_friend, Tox.MESSAGE_TYPE_NORMAL, "back")
        tox_pair.wait(lambda: tox_pair.b.of("on_friend_message"), "a message after the reconnect")
        assert tox_pair.b.of("on_friend_message") == [(tox_pair.b_friend, Tox.MESSAGE_TYPE_NORMAL, "back")]


@not_under_sanitizers
def test_a_drellum_node_serves_as_bootstrap_node(tox_isolation, tox_ports):
    with BootstrapNode(tox_ports.take(), tox_ports.take()) as bootstrap:
        assert len(bootstrap.public_key) == 64
        nodes = [Node(Options.on_port(tox_ports.take()), name) for name in ("first", "second")]
        try:
            for node in nodes:
                bootstrap.join(node)
            befriend(*nodes, timeout=120)
        finally:
            for node in nodes:
                node.kill()


def udp_through(link, count=2000):
    """Datagrams sent from namespace a to namespace b over ``link``: how many arrived."""
    receiver = in_netns_of(link, link.b, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    sender = in_netns_of(link, link.a, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    with receiver, sender:
        receiver.bind((link.b_ip, 0))
        receiver.setblocking(False)
        target = (link.b_ip, receiver.getsockname()[1])
        got = set()

        def drain():
            while True:
                try:
                    got.add(receiver.recv(100))
                except BlockingIOError:
                    return

        for i in range(count):
            sender.sendto(b"%d" % i, target)
            if i % 50 == 49:
                drain()
                time.sleep(0.005)
        end = time.monotonic() + link.delay_ms / 1000 + 2
        while time.monotonic() < end:
            drain()
            time.sleep(0.01)
        return len(got)


def in_netns_of(link, ns, make):
    with link.inside(ns):
        return make()


@not_under_sanitizers
@pytest.mark.parametrize("loss, low, high", [(0.0, 0.99, 1.0), (0.3, 0.6, 0.8), (1.0, 0.0, 0.0)],
                         ids=["no-loss", "30%-loss", "total-loss"])
def test_a_faulty_link_drops_its_share(tox_faulty_link, loss, low, high):
    link = tox_faulty_link(delay_ms=10, loss=loss)
    count = 2000
    arrived = udp_through(link, count)
    assert low * count <= arrived <= high * count, f"{arrived} of {count} arrived over a link with {loss:.0%} loss"
    seen, dropped = link.loss_counts()
    # Datagrams lost before they reach the link (a queue on the sending side of a loaded machine)
    # are counted by neither rule: one run saw 1950 of 2000.
    assert seen >= 0.95 * count and abs(dropped - loss * seen) <= 0.05 * seen + 1, (seen, dropped)


@not_under_sanitizers
def test_a_cut_link_carries_nothing_until_restored(tox_faulty_link):
    link = tox_faulty_link(delay_ms=10)
    link.cut()
    assert udp_through(link, 200) == 0
    link.restore()
    assert udp_through(link, 200) >= 198


def test_waits_fail_naming_what_they_waited_for(tox_node, tox_wait):
    node = tox_node(name="alone")
    with pytest.raises(AssertionError, match=r"timed out after 1 s waiting for a friend who never comes"):
        tox_wait(lambda: node.online, "a friend who never comes", node, timeout=1)


def test_the_network_refuses_nodes_where_the_kit_could_not_confine(tox_network, monkeypatch):
    monkeypatch.setattr(isolation, "_state", isolation.Isolation(None, "no namespace for this test"))
    count = len(tox_network.nodes)
    with pytest.raises(RuntimeError, match="makes no Tox node outside a private network namespace: no namespace"):
        tox_network.node("refused")
    assert len(tox_network.nodes) == count


@pytest.mark.skipif(drellum.toxcore_version() < (0, 2, 19), reason="group chats need toxcore 0.2.19 or later")
@pytest.mark.parametrize("heard", [None, "on_group_self_join", "on_group_peer_join"])
def test_a_group_join_starts_again_only_while_it_has_heard_nothing(tox_node, heard):
    """A join of a real chat id that no one is in any more: started again every `every` s, unless
    the node has heard of the group (an event recorded as toxcore would raise it)."""
    node = tox_node(name="alone")
    founded = node.group_new(Tox.GROUP_PRIVACY_STATE_PUBLIC, "left", "me")
    chat_id = node.group_get_chat_id(founded)
    node.group_leave(founded)
    node.iterate()
    group = node.group_join(chat_id, "me")
    if heard is not None:
        node.events.append((heard, (group,) if heard == "on_group_self_join" else (group, 1)))
    with pytest.raises(WaitTimeout) as e:
        join_group(node, group, lambda: False, node.iterate, timeout=2, every=0.4, what="nobody")
    message = re.fullmatch(r"timed out after 2 s waiting for nobody \(the join started again (\d+) times\)", str(e.value))
    assert message, str(e.value)
    restarts = int(message[1])
    assert restarts >= 2 if heard is None else restarts == 0
    assert node.group_get_chat_id(group) == chat_id and node.group_is_connected(group) is True


@pytest.mark.skipif(drellum.toxcore_version() < (0, 2, 19), reason="group chats need toxcore 0.2.19 or later")
@pytest.mark.parametrize("heard", [False, True], ids=["alone", "heard a peer"])
def test_a_join_by_invitation_is_left_and_sent_again_only_while_it_has_heard_no_peer(tox_pair, heard):
    """alice invites bob to a group that she leaves at once, so bob's join hears no one: it is left,
    and the invitation sent again once the group is gone and then every `every` s, unless bob has
    heard a peer (an event recorded as toxcore would raise it)."""
    a, b = tox_pair.a, tox_pair.b
    founded = a.group_new(Tox.GROUP_PRIVACY_STATE_PRIVATE, "soon gone", "alice")
    chat_id = a.group_get_chat_id(founded)
    accepted = []
    b.handlers["on_group_invite"] = lambda friend, invite, name: accepted.append(
        b.group_invite_accept(friend, invite, "bob"))
    a.group_invite_friend(founded, tox_pair.a_friend)
    a.group_leave(founded)
    tox_pair.wait(lambda: accepted, "bob to accept the invitation")
    if heard:
        b.events.append(("on_group_peer_join", (accepted[0], 1)))
    in_group_when_invited = []

    def in_group():
        try:
            return b.group_by_id(chat_id) is not None
        except OperationFailedError:
            return False

    def invite():
        in_group_when_invited.append(in_group())

    try:
        with pytest.raises(WaitTimeout) as e:
            join_by_invitation(b, chat_id, invite, lambda group: False, tox_pair.iterate, "bob", timeout=2,
                               every=0.4, what="nobody")
        message = re.fullmatch(r"timed out after 2 s waiting for nobody \(the invitation was sent again (\d+) times\)",
                               str(e.value))
        assert message, str(e.value)
        assert int(message[1]) == len(in_group_when_invited)
        if heard:
            assert in_group_when_invited == [] and b.group_by_id(chat_id) == accepted[0]
        else:
            assert len(in_group_when_invited) >= 2 and not any(in_group_when_invited) and not in_group()
    finally:
        if in_group():
            b.group_leave(b.group_by_id(chat_id))


@pytest.mark.skipif(drellum.toxcore_version() < (0, 2, 19), reason="group chats need toxcore 0.2.19 or later")
def test_a_join_by_invitation_accepts_an_invitation_that_the_handlers_left(tox_pair):
    a, b = tox_pair.a, tox_pair.b
    founded = a.group_new(Tox.GROUP_PRIVACY_STATE_PRIVATE, "open door", "alice")
    chat_id = a.group_get_chat_id(founded)
    sent = []

    def invite():
        sent.append(a.group_invite_friend(founded, tox_pair.a_friend))

    invite()
    group = None
    try:
        group, restarts = join_by_invitation(
            b, chat_id, invite, lambda n: (n,) in b.of("on_group_self_join") and b.of("on_group_peer_join"),
            tox_pair.iterate, "bob", timeout=60, what="bob to join")
        assert (b.group_get_chat_id(group), b.group_self_get_name(group)) == (chat_id, "bob")
        assert restarts == len(sent) - 1
    finally:
        a.group_leave(founded)
        if group is not None:
            b.group_leave(group)
