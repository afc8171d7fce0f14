"""Two friends call each other at the same moment, then hang up; run as a child process by
test_glare.py, so that a crash fails only its own run.

Both call before either iterates, so each one's invitation reaches a call that is still
ringing. Both must then see the call end with CALL_STATE_ERROR, hanging up must not reach
the ended call, and a new call must be placed. With --other-call, a is in a call with a third
friend c meanwhile: that call goes on, a new call to b is refused until c hangs up, and placed
after that. Prints what went wrong and exits 1 on a failed check; exit status 0 when every
check passed. Its nodes keep running after its result line until its standard input closes.
"""
from __future__ import annotations

import sys
import time

import children  # first: it finds localnet
from children import Failed, check
import localnet
from localnet import Options, wait_until

from drellum import OperationFailedError, ToxAV

ERROR = ToxAV.FRIEND_CALL_STATE_ERROR
FINISHED = ToxAV.FRIEND_CALL_STATE_FINISHED
NOT_IN_CALL = "toxav call control error: 3"  # TOXAV_ERR_CALL_CONTROL_FRIEND_NOT_IN_CALL


class Run:
    def __init__(self, args):
        self.args = args
        self.idle = []
        self.nodes = []

    def connect(self):
        args = self.args

        def node(name, port):
            tox = localnet.Node(Options.on_port(port), name)
            children.enter(tox, args)
            return tox

        start = time.monotonic()
        # A ToxAV answers only with a receive handler set: localnet.AVNode records frames.
        self.a, self.b, self.a_friend, self.b_friend = children.fresh_friends(node, args.ports[:-1], self.idle)
        self.a_av, self.b_av = localnet.AVNode(self.a), localnet.AVNode(self.b)
        self.nodes = [self.a, self.b, self.a_av, self.b_av]
        print(f"a and b friends after {time.monotonic() - start:.1f} s", flush=True)
        if args.other_call:
            self.c = node("c", args.ports[-1])
            self.a_c = self.a.friend_add_norequest(self.c.self_get_address())
            self.c_a = self.c.friend_add_norequest(self.a.self_get_address())
            self.c_av = localnet.AVNode(self.c)
            self.nodes += [self.c, self.c_av]
            rejoin = [0.0]
            joined_again = {"a": 0, "b": 0, "c": 0}

            def connected():
                # A node that joined while the bootstrap node knew no one stays alone: it joins again.
                if time.monotonic() > rejoin[0]:
                    for tox in (self.a, self.b, self.c):
                        if not tox.self_get_connection_status():
                            children.enter(tox, args)
                            joined_again[tox.name] += 1
                    rejoin[0] = time.monotonic() + 5
                return all((self.a_c in self.a.online, self.c_a in self.c.online, self.a_friend in self.a.online,
                            self.b_friend in self.b.online))

            try:
                self.wait(connected, "a to be connected to b and c", timeout=240)
            except localnet.WaitTimeout as e:
                raise Failed(f"{e}: {self.connections()}; joined again {joined_again}") from None
            print(f"a, b and c connected after {time.monotonic() - start:.1f} s (joined again {joined_again})",
                  flush=True)

    def connections(self):
        """Who is connected to what, for a failure's message."""
        names = {0: "offline", 1: "TCP", 2: "UDP"}
        nodes = [(self.a, {"b": self.a_friend, "c": self.a_c}), (self.b, {"a": self.b_friend}),
                 (self.c, {"a": self.c_a})]

        def friends(tox, numbers):
            return ", ".join(f"{name} {'online' if n in tox.online else 'offline'}" for name, n in numbers.items())
        return "; ".join(f"{tox.name}: {names.get(tox.self_get_connection_status())}, {friends(tox, numbers)}"
                         for tox, numbers in nodes)

    def step(self):
        for node in (*self.idle, *self.nodes):
            node.iterate()

    def wait(self, pred, what, timeout=30):
        wait_until(pred, timeout, what, step=self.step, interval=0.002)

    def states(self, av, friend):
        return [state for f, state in av.of("on_call_state") if f == friend]

    def call_c(self):
        """c calls a, a answers: the call that goes on beside the failed ones."""
        check(self.c_av.call(self.c_a, 48, 0) is True, "c's call")
        self.wait(lambda: self.a_av.of("on_call"), "a to see c's call")
        check(self.a_av.answer(self.a_c, 48, 0) is True, "a's answer")
        self.wait(lambda: self.states(self.c_av, self.c_a), "c to see a answer")
        check(not {ERROR, FINISHED} & set(self.states(self.c_av, self.c_a)), "c's call started")

    def hang_up(self, av, friend, who):
        """Hangs up the ended call: refused as a call that is gone, or (had the error not
        arrived yet) accepted; either way nothing of the call is left."""
        try:
            check(av.call_control(friend, ToxAV.CALL_CONTROL_CANCEL) is True, f"{who}'s hang-up")
        except OperationFailedError as e:
            check(str(e) == NOT_IN_CALL, f"{who}'s hang-up raised {e!r}, not {NOT_IN_CALL!r}")

    def glare(self):
        check(self.a_av.call(self.a_friend, 48, 0) is True, "a's call")
        check(self.b_av.call(self.b_friend, 48, 0) is True, "b's call")
        try:
            self.wait(lambda: ERROR in self.states(self.a_av, self.a_friend) and ERROR in self.states(self.b_av, self.b_friend),
                      "both calls to end with CALL_STATE_ERROR", timeout=20)
        except localnet.WaitTimeout as e:
            ended = e  # hung up all the same: what a user whose call never connects does
        else:
            ended = None
        self.hang_up(self.a_av, self.a_friend, "a")
        self.hang_up(self.b_av, self.b_friend, "b")
        if ended:
            raise Failed(f"{ended}: a saw {self.a_av.events}, b saw {self.b_av.events}")
        check(self.states(self.a_av, self.a_friend) == [ERROR] and self.states(self.b_av, self.b_friend) == [ERROR],
              f"one CALL_STATE_ERROR each: a saw {self.a_av.events}, b saw {self.b_av.events}")
        check(self.a_friend not in [f for f, *_ in self.a_av.of("on_call")] and not self.b_av.of("on_call"),
              "neither side saw the other's call ring")
        # The hang-ups reach nothing: no further events, on either side.
        before = (len(self.a_av.events), len(self.b_av.events))
        for _ in range(200):
            self.step()
        check((len(self.a_av.events), len(self.b_av.events)) == before,
              f"events after the hang-ups: {self.a_av.events[before[0]:]} {self.b_av.events[before[1]:]}")

    def call_again(self):
        """The friend is free for a new call: toxav no longer holds the dropped one (which made
        it refuse a friend still in a call, error 5). Whether the new call rings depends on the
        toxcore: one that bounces the errors of the failed calls between the two friends may
        lose it or end it at once."""
        check(self.a_av.call(self.a_friend, 48, 0) is True, "a's new call")
        for _ in range(200):
            self.step()

    def call_again_after_c(self):
        """While a's call with c goes on, toxav still holds the failed call to b (unless toxcore
        reported it ended itself, as a mended one does): a call to b is refused, and c's call
        goes on. Once c hangs up (a hears of it inside its iterate), b is free for a new call."""
        try:
            placed = self.a_av.call(self.a_friend, 48, 0) is True
        except OperationFailedError as e:
            check(str(e) == "toxav call error: 5", f"a's call to b during c's raised {e!r}")
            placed = False
        for _ in range(200):
            self.step()
        check(not {ERROR, FINISHED} & set(self.states(self.c_av, self.c_a)), "c's call went on")
        check(self.c_av.call_control(self.c_a, ToxAV.CALL_CONTROL_CANCEL) is True, "c's hang-up")
        self.wait(lambda: FINISHED in self.states(self.a_av, self.a_c), "a to see c hang up")
        if not placed:
            self.call_again()


def main():
    command = children.parser(__doc__)
    command.add_argument("--other-call", action="store_true")
    args = command.parse_args()

    run = Run(args)

    def case():
        run.connect()
        if args.other_call:
            run.call_c()
        run.glare()
        if args.other_call:
            run.call_again_after_c()
        else:
            run.call_again()

    status = children.result(case)
    children.linger(run.step)  # the other runs' onion packets still pass through these nodes
    return status


if __name__ == "__main__":
    sys.exit(main())
