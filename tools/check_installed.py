"""Checks a drellum installed into a fresh venv, outside the source tree, inside the private
network namespace (run by ./run check-package).

  check_installed.py VERSION
      run with the venv's interpreter: the metadata, the files installed, a Tox and a ToxAV.
  check_installed.py --hide "FILE..." --toxcore TOXCORE_VERSION PYTHON VERSION
      run with the project's interpreter: starts a tox-bootstrapd (which links the system's
      libtoxcore), then runs the check with PYTHON (a command: the venv's interpreter, or it under
      an emulator) in a new mount namespace where each FILE is bind-mounted over by /dev/null,
      the module's bundled libraries only, and a session through the bootstrap node: a friend
      request, a message, a short call with audio and video, and a new group chat that one node
      founds and invites the other into, with a message. The bundled toxcore must be of
      TOXCORE_VERSION, the source build that the wheel's SBOM (if any) names, with the group chats. Waits are generous: under an
      emulator everything runs several times slower.
"""
import argparse
import base64
import ctypes
import ctypes.util
import hashlib
import importlib.metadata as metadata
import json
import os
import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUNDLED = ("toxcore", "sodium", "opus", "vpx")
WAIT = 120.0  # seconds for each step of the session


def check_metadata(expected_version: str, bundled: bool) -> None:
    import drellum

    assert Path(drellum.__file__).is_relative_to(sys.prefix), f"not the installed module: {drellum.__file__}"
    assert metadata.version("drellum") == expected_version, metadata.version("drellum")
    assert drellum.__version__ == expected_version, drellum.__version__
    meta = metadata.metadata("drellum")
    for field in ("Summary", "License-Expression", "Requires-Python"):
        assert meta[field], f"metadata lacks {field}"
    assert "Typing :: Typed" in meta.get_all("Classifier")
    assert {url.split(", ")[0] for url in meta.get_all("Project-URL") or ()} >= {"Documentation", "Changelog"}
    files = {str(f) for f in metadata.files("drellum") or ()}
    for f in metadata.files("drellum") or ():
        if f.hash:
            data = f.read_binary()
            digest = base64.urlsafe_b64encode(hashlib.new(f.hash.mode, data).digest()).rstrip(b"=").decode()
            assert (digest, len(data)) == (f.hash.value, f.size), f"{f} does not match the wheel's RECORD"
    for name in ("drellum-stubs/__init__.pyi", "drellum-stubs/py.typed"):
        assert name in files, f"the wheel does not install {name}"
    assert "drellum.pyi" not in files, "the stub is installed twice"
    licences = meta.get_all("License-File") or []
    assert "LICENSE" in licences, licences
    for name in licences:
        assert f"drellum-{expected_version}.dist-info/licenses/{name}" in files, f"License-File {name} not installed"
    expression = meta["License-Expression"]
    if bundled:
        assert expression.startswith("GPL-3.0-or-later AND "), expression
        assert set(expression.split(" AND ")) == {"GPL-3.0-or-later", "MIT", "ISC", "BSD-3-Clause"}, expression
        for lib in BUNDLED:
            assert any(name.startswith("bundled/") and lib in name for name in licences), f"no licence of lib{lib}"
        assert {"bundled/libtoxcore/copyright", "bundled/libtoxcore/LICENSE"} <= set(licences), licences
    else:
        assert expression == "GPL-3.0-or-later", expression


def sbom_toxcore_version() -> tuple[int, ...] | None:
    """The upstream version of the toxcore source package that the wheel's SBOM names (None
    without an SBOM: the arm64 wheel, repaired against a sysroot, has none)."""
    sboms = [f for f in metadata.files("drellum") or () if f.name == "auditwheel.cdx.json"]
    if not sboms:
        return None
    components = json.loads(sboms[0].read_text())["components"]
    versions = [c["version"] for c in components if c.get("purl", "").startswith("pkg:deb/debian/libtoxcore@")]
    assert len(versions) == 1, f"the SBOM names no single source-built toxcore: {components}"
    assert all("arch=source" in c["purl"] for c in components if "toxcore" in c["name"]), components
    return tuple(int(part) for part in versions[0].split(":")[-1].split("-")[0].split("."))


def check_groups(toxcore_version: str) -> None:
    """The loaded toxcore is of the version expected (and the one the SBOM names), and the module
    was built with its group chats: a group can be founded."""
    import drellum

    loaded = drellum.toxcore_version()
    expected = tuple(int(part) for part in toxcore_version.split("."))
    assert loaded == expected >= (0, 2, 19), f"toxcore {loaded} loaded, {expected} expected"
    assert sbom_toxcore_version() in (None, loaded), sbom_toxcore_version()
    from drellum_testing import Options

    tox = drellum.Tox(Options())
    group = tox.group_new(drellum.Tox.GROUP_PRIVACY_STATE_PRIVATE, "wheel", "checker")
    assert len(tox.group_get_chat_id(group)) == 64 and tox.group_get_number_groups() == 1
    assert tox.group_self_get_role(group) == drellum.Tox.GROUP_ROLE_FOUNDER
    tox.group_leave(group)
    tox.kill()


def check_tox_and_toxav() -> None:
    import drellum
    from drellum_testing import Options

    tox = drellum.Tox(Options())
    av = drellum.ToxAV(tox)
    assert len(tox.self_get_address()) == 76 and av.get_tox() is tox
    tox.iterate()
    av.iterate()
    del av
    tox.kill()


def check_system_libraries_hidden() -> None:
    """Before the import: the loader's copies of the bundled libraries cannot be loaded, by the
    names that ldconfig knows or by those of the hidden files."""
    names = {ctypes.util.find_library(lib) for lib in BUNDLED} - {None}
    names |= {Path(file).name for file in os.environ.get("HIDDEN", "").split()}
    assert names, "no library names to try"
    for name in sorted(names):
        try:
            ctypes.CDLL(name)
        except OSError:
            continue
        raise AssertionError(f"the system's {name} is not hidden")


def check_libraries_from_wheel() -> None:
    """After the import: every mapped copy of the bundled libraries is the wheel's."""
    import drellum

    libs = Path(drellum.__file__).parent / "drellum.libs"
    with open("/proc/self/maps") as maps:
        mapped = {Path(fields[5]) for fields in map(str.split, maps) if len(fields) >= 6}
    for lib in BUNDLED:
        paths = {p for p in mapped if p.name.startswith(f"lib{lib}")}
        assert paths, f"lib{lib} is not loaded"
        assert all(p.parent == libs for p in paths), f"lib{lib} is loaded from {paths}, not from {libs}"
    (toxcore,) = libs.glob("libtoxcore*")
    for symbol in ("tox_new", "toxav_new", "tox_pass_encrypt", "tox_pass_decrypt"):
        assert hasattr(ctypes.CDLL(str(toxcore)), symbol), f"the bundled libtoxcore lacks {symbol}"


def session(host: str, port: int, tcp_port: int, key: str) -> None:
    """Two nodes joined through the bootstrap node: a friend request, a message, a short call."""
    import struct

    import drellum

    import drellum_testing as localnet  # the wheel's test kit: its loopback network helpers

    ports = localnet.PortPool()
    a = localnet.Node(localnet.Options.on_port(ports.take()), "a")
    b = localnet.Node(localnet.Options.on_port(ports.take()), "b")
    for node in (a, b):
        node.bootstrap(host, port, key)
        node.add_tcp_relay(host, tcp_port, key)
    a_friend, b_friend = localnet.befriend(a, b, timeout=WAIT, message="from the wheel")
    assert b.requests[-1][1] == "from the wheel", b.requests
    a.friend_send_message(a_friend, drellum.Tox.MESSAGE_TYPE_NORMAL, "hello")
    localnet.iterate_until((a, b), lambda: b.of("on_friend_message"), WAIT, "b to receive a's message")
    assert b.of("on_friend_message") == [(b_friend, drellum.Tox.MESSAGE_TYPE_NORMAL, "hello")]

    av_a, av_b = localnet.AVNode(a), localnet.AVNode(b)
    nodes = (a, b, av_a, av_b)
    assert av_a.call(a_friend, 48, 2000)
    localnet.iterate_until(nodes, lambda: av_b.of("on_call"), WAIT, "b to see a's call")
    assert av_b.answer(b_friend, 48, 2000)
    localnet.iterate_until(nodes, lambda: av_a.of("on_call_state"), WAIT, "a to see b answer")
    pcm = struct.pack("<1920h", *(int(8000 * ((i // 20) % 2 * 2 - 1)) for i in range(1920)))
    rgb = bytes(range(256)) * (64 * 48 * 3 // 256)

    def sending() -> bool:
        av_a.audio_send_frame(a_friend, pcm, 960, 2, 48000)
        av_a.video_send_frame(a_friend, 64, 48, rgb)
        return len(av_b.of("on_audio_receive_frame")) >= 3 and len(av_b.of("on_video_receive_frame")) >= 3

    localnet.iterate_until(nodes, sending, WAIT, "b to receive audio and video frames")
    sizes = {(width, height) for _, width, height, _ in av_b.of("on_video_receive_frame")}
    assert sizes == {(64, 48)}, sizes
    assert av_a.call_control(a_friend, drellum.ToxAV.CALL_CONTROL_CANCEL)
    localnet.iterate_until(nodes, lambda: (b_friend, drellum.ToxAV.FRIEND_CALL_STATE_FINISHED) in av_b.of("on_call_state"),
                           WAIT, "b to see the hang-up")
    del av_a, av_b, nodes

    group_a = a.group_new(drellum.Tox.GROUP_PRIVACY_STATE_PRIVATE, "from the wheel", "a")
    a.group_invite_friend(group_a, a_friend)
    localnet.iterate_until((a, b), lambda: b.of("on_group_invite"), WAIT, "b to get a's group invitation")
    [(friend, invite, name)] = b.of("on_group_invite")
    assert (friend, name) == (b_friend, "from the wheel"), (friend, name)
    group_b = b.group_invite_accept(friend, invite, "b")
    localnet.iterate_until((a, b), lambda: (group_b,) in b.of("on_group_self_join") and a.of("on_group_peer_join"),
                           WAIT, "b to join a's group")
    a.group_send_message(group_a, drellum.Tox.MESSAGE_TYPE_NORMAL, "to the group")
    localnet.iterate_until((a, b), lambda: b.of("on_group_message"), WAIT, "b to get a's group message")
    assert [(g, t, text) for g, _, t, text, _ in b.of("on_group_message")] == \
        [(group_b, drellum.Tox.MESSAGE_TYPE_NORMAL, "to the group")]
    a.kill()
    b.kill()


# Hides each file named in $HIDDEN, then runs the command.
HIDE = 'for file in $HIDDEN; do mount --bind /dev/null "$file" || exit 1; done; exec "$@"'


def run_hidden(hidden: str, toxcore: str, python: str, version: str) -> None:
    sys.path.insert(0, str(ROOT))
    from localnet import Bootstrapd, PortPool

    pool = PortPool(33000, 33999)
    with Bootstrapd(pool.take(), pool.take()) as bootstrapd:
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", HIDE, "hide",
                   *shlex.split(python), __file__, "--bootstrap", bootstrapd.host, str(bootstrapd.port), str(bootstrapd.tcp_port),
                   bootstrapd.public_key, "--toxcore", toxcore, version]
        status = subprocess.run(command, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HIDDEN": hidden}).returncode
    if status:
        sys.exit(status)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--hide", metavar="FILES")
    parser.add_argument("--bootstrap", nargs=4, metavar=("HOST", "PORT", "TCP_PORT", "KEY"))
    parser.add_argument("--toxcore", metavar="TOXCORE_VERSION")
    parser.add_argument("args", nargs="+")
    args = parser.parse_args()
    if args.hide:
        python, version = args.args
        if not args.toxcore:
            parser.error("--hide needs --toxcore")
        run_hidden(args.hide, args.toxcore, python, version)
        return
    (version,) = args.args
    if args.bootstrap:
        check_system_libraries_hidden()
    check_metadata(version, bundled=bool(args.bootstrap))
    check_tox_and_toxav()
    if args.bootstrap:
        check_libraries_from_wheel()
        check_groups(args.toxcore)
        host, port, tcp_port, key = args.bootstrap
        session(host, int(port), int(tcp_port), key)
    import drellum

    what = (f"with its bundled libraries only (toxcore {'.'.join(map(str, drellum.toxcore_version()))}):"
            " a friend request, a message, a call and a group chat" if args.bootstrap else "ok")
    print(f"drellum {version} from {drellum.__file__}: {what}")


if __name__ == "__main__":
    main()
