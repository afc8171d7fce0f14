"""Two friends call each other at the same moment, then hang up; run as a child process by
test_glare.py, so that a crash fails only its own run.

Both call before either iterates, so each one's invitation reaches a call that is still
ringing. Both must then see the call end with CALL_STATE_ERROR, hanging up must not reach
the ended call, and a new call must be placed. Prints what went wrong and
exits 1 on a failed check; exit status 0 when every check passed.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import localnet  # noqa: E402
from localnet import Options, befriend, wait_until  # noqa: E402

from drellum import OperationFailedError, ToxAV  # noqa: E402

ERROR = ToxAV.FRIEND_CALL_STATE_ERROR
FINISHED = ToxAV.FRIEND_CALL_STATE_FINISHED
NOT_IN_CALL = "toxav call control error: 3"  # TOXAV_ERR_CALL_CONTROL_FRIEND_NOT_IN_CALL


class AV(ToxAV):
    def __init__(self, tox):
        self.events = []
        self.handlers = {}
        super().__init__(tox)

    def of(self, name):
        return [args for n, args in self.events if n == name]

    def on_audio_receive_frame(self, *args):
        pass  # toxav answers only with a receive handler set


for _name in ("on_call", "on_call_state"):
    setattr(AV, _name, localnet.recorder(_name))


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class Run:
    def __init__(self, args):
        def node(name, port):
            tox = localnet.Node(Options.on_port(port), name)
            tox.bootstrap(args.host, args.port, args.key)
            tox.add_tcp_relay(args.host, args.tcp_port, args.key)
            return tox

        ports = iter(args.ports)
        self.idle = []
        for attempt in range(len(args.ports) // 2):
            self.a, self.b = node("a", next(ports)), node("b", next(ports))
            try:
                self.a_friend, self.b_friend = befriend(self.a, self.b, timeout=25)
                break
            except localnet.WaitTimeout as e:
                print(f"attempt {attempt + 1}: {e}", flush=True)
                self.idle += [self.a, self.b]
        else:
            raise Failed("no pair of fresh nodes became friends")
        self.a_av, self.b_av = AV(self.a), AV(self.b)

    def step(self):
        for node in (*self.idle, self.a, self.b, self.a_av, self.b_av):
            node.iterate()

    def wait(self, pred, what, timeout=30):
        wait_until(pred, timeout, what, step=self.step, interval=0.002)

    def states(self, av):
        return [state for _, state in av.of("on_call_state")]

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
            self.wait(lambda: ERROR in self.states(self.a_av) and ERROR in self.states(self.b_av),
                      "both calls to end with CALL_STATE_ERROR", timeout=20)
        except localnet.WaitTimeout as e:
            ended = e  # hung up all the same: what a user whose call never connects does
        else:
            ended = None
        self.hang_up(self.a_av, self.a_friend, "a")
        self.hang_up(self.b_av, self.b_friend, "b")
        if ended:
            raise Failed(f"{ended}: a saw {self.a_av.events}, b saw {self.b_av.events}")
        check(self.states(self.a_av) == [ERROR] and self.states(self.b_av) == [ERROR],
              f"one CALL_STATE_ERROR each: a saw {self.a_av.events}, b saw {self.b_av.events}")
        check(not self.a_av.of("on_call") and not self.b_av.of("on_call"), "neither side saw the other's call ring")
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tcp-port", type=int, required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ports", type=int, nargs="+", required=True)
    args = parser.parse_args()
    try:
        run = Run(args)
        run.glare()
        run.call_again()
    except (Failed, localnet.WaitTimeout) as e:
        print(f"FAILED: {e}", flush=True)
        return 1
    print("RESULT ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
