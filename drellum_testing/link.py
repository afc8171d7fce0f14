"""A point-to-point link between two TUN devices in two network namespaces that holds every
packet for a fixed delay, in both directions:

    python -m drellum_testing.link NETNS_A DEV_A NETNS_B DEV_B DELAY_MS

The devices must exist (``ip tuntap add DEV mode tun``, which leaves packet information off).
Prints "ready" once both are attached; runs until killed or until a device goes away."""
import collections
import ctypes
import fcntl
import math
import os
import select
import signal
import struct
import sys
import time

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)


def setns(target: "str | int") -> None:
    """Move the calling thread into the network namespace at path ``target`` (or open on fd ``target``)."""
    fd = os.open(target, os.O_RDONLY) if isinstance(target, str) else target
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"setns({target}): {os.strerror(err)}")
    finally:
        if isinstance(target, str):
            os.close(fd)


def open_tun(netns: str, dev: str) -> int:
    """A descriptor on TUN device ``dev`` of namespace ``netns``. The device is looked up in the
    namespace current at open(), and the descriptor stays bound to it afterwards."""
    setns(f"/run/netns/{netns}")
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", dev.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def forward(a: int, b: int, delay: float) -> None:
    peer = {a: b, b: a}
    # The delay is the same for every packet, so due times come in the order packets arrive.
    held: collections.deque[tuple[float, int, bytes]] = collections.deque()
    poller = select.poll()
    for fd in (a, b):
        poller.register(fd, select.POLLIN)
    while True:
        timeout = None if not held else max(0, math.ceil((held[0][0] - time.monotonic()) * 1000))
        for fd, events in poller.poll(timeout):
            if events & (select.POLLERR | select.POLLHUP | select.POLLNVAL):
                return
            for _ in range(64):
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                held.append((time.monotonic() + delay, peer[fd], packet))
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, fd, packet = held.popleft()
            try:
                os.write(fd, packet)
            except BlockingIOError:
                pass  # the device's queue is full: the packet is lost, as on a congested link


def main(argv: list[str]) -> int:
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    netns_a, dev_a, netns_b, dev_b, delay_ms = argv
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)  # end with the test that started it
    a = open_tun(netns_a, dev_a)
    b = open_tun(netns_b, dev_b)
    print("ready", flush=True)
    try:
        forward(a, b, float(delay_ms) / 1000)
    except OSError as e:  # a device deleted with its namespace
        print(f"link ends: {e}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
