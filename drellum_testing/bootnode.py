"""A drellum node serving as a bootstrap node and TCP relay, for machines without tox-bootstrapd:

    python -m drellum_testing.bootnode UDP_PORT TCP_PORT

Prints "ready DHT_ID UDP_PORT" once it listens, then iterates until its standard input ends
(the test session that started it closed it, or died)."""
from __future__ import annotations

import os
import select
import sys

import drellum
from drellum_testing.network import Options


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    port, tcp_port = int(argv[0]), int(argv[1])
    node = drellum.Tox(Options.on_port(port, tcp_port=tcp_port))
    print("ready", node.self_get_dht_id(), node.self_get_udp_port(), flush=True)
    try:
        while True:
            node.iterate()
            readable, _, _ = select.select([sys.stdin], [], [], node.iteration_interval() / 1000)
            if readable and not os.read(sys.stdin.fileno(), 4096):
                return 0
    finally:
        node.kill()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
