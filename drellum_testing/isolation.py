"""Puts the whole process into a private network namespace that holds only loopback, brought up.

toxcore's LAN discovery broadcasts on every interface and its nodes answer whoever reaches them:
tests must not share the host's network. As root the process unshares its network namespace;
as an ordinary user (or a root without the capability) it unshares a user namespace with it,
mapping its own uid and gid. Both must happen before the process starts a thread (a user
namespace needs a single-threaded process, and a network namespace is entered by the calling
thread only) and before it makes a socket that must be confined.
"""
from __future__ import annotations

import ctypes
import errno
import fcntl
import os
import socket
import struct
from dataclasses import dataclass

from drellum_testing.network import only_loopback

__all__ = ["Isolation", "isolate", "status"]

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


@dataclass(frozen=True)
class Isolation:
    """How the process is confined. ``mode``: "root" (a network namespace of its own), "user"
    (a user and a network namespace), "inherited" (started inside one that holds only
    loopback), "off" (the user opted out: nodes run on the host's network) or None (not
    isolated: ``reason`` says why). ``host_netns`` is a descriptor on the namespace the process
    left (root mode only), for tests that look in from outside."""
    mode: str | None
    reason: str = ""
    host_netns: int | None = None

    @property
    def confined(self) -> bool:
        return self.mode in ("root", "user", "inherited")

    @property
    def allows_nodes(self) -> bool:
        return self.confined or self.mode == "off"


_state: Isolation | None = None


def status() -> Isolation | None:
    """What isolate() did, or None before it ran."""
    return _state


def _unshare(flags: int) -> None:
    if hasattr(os, "unshare"):  # 3.12 and later
        os.unshare(flags)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(ctypes.c_int(flags)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def _write(path: str, text: str) -> None:
    with open(path, "w") as f:
        f.write(text)


def _loopback_up() -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, request))[1]
        if not flags & IFF_UP:
            fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def loopback_is_up() -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        return bool(struct.unpack("16sH22x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, request))[1] & IFF_UP)


def _threads() -> int:
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return 1


def _enter(as_root: bool) -> None:
    if as_root:
        _unshare(CLONE_NEWNET)
        return
    uid, gid = os.geteuid(), os.getegid()
    _unshare(CLONE_NEWUSER | CLONE_NEWNET)
    # An unprivileged process may map only its own ids, and its gid only once setgroups is denied.
    _write("/proc/self/setgroups", "deny")
    _write("/proc/self/uid_map", f"{uid} {uid} 1")
    _write("/proc/self/gid_map", f"{gid} {gid} 1")


def isolate(opt_out: bool = False) -> Isolation:
    """Confine the process (once; later calls return the first answer). With ``opt_out`` and no
    confinement at hand, nodes are allowed on the host's network (mode "off")."""
    global _state
    if _state is not None:
        return _state
    if only_loopback():
        try:
            _loopback_up()
        except OSError as e:
            _state = Isolation(None, f"the network namespace holds only loopback but it is down and cannot "
                                     f"be brought up ({e.strerror})")
            return _state
        _state = Isolation("inherited")
        return _state
    if opt_out:
        _state = Isolation("off", "isolation switched off: nodes run on the host's network")
        return _state
    threads = _threads()
    if threads > 1:
        _state = Isolation(None, f"the test process already runs {threads} threads, so it cannot enter a network "
                                 "namespace of its own (a plugin or conftest started them before the kit ran)")
        return _state
    host = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    tried = []
    for as_root in ((True, False) if os.geteuid() == 0 else (False,)):
        try:
            _enter(as_root)
        except OSError as e:
            what = "unshare(CLONE_NEWNET)" if as_root else "unshare(CLONE_NEWUSER | CLONE_NEWNET)"
            hint = ""
            if not as_root and e.errno in (errno.EPERM, errno.ENOSPC, errno.EINVAL):
                hint = (" (unprivileged user namespaces are disabled here: see sysctl "
                        "kernel.unprivileged_userns_clone, user.max_user_namespaces and "
                        "kernel.apparmor_restrict_unprivileged_userns)")
            tried.append(f"{what} failed: {e.strerror}{hint}")
            continue
        try:
            _loopback_up()
        except OSError as e:
            os.close(host)
            _state = Isolation(None, f"entered a network namespace but could not bring loopback up ({e.strerror})")
            return _state
        if not only_loopback():
            os.close(host)
            _state = Isolation(None, "the new network namespace holds more than loopback")
            return _state
        if as_root:
            _state = Isolation("root", host_netns=host)
        else:
            os.close(host)  # a user namespace's process may not go back there anyway
            _state = Isolation("user")
        return _state
    os.close(host)
    _state = Isolation(None, "no private network namespace could be made: " + "; ".join(tried))
    return _state
