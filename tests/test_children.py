"""The child-process runner's policies, with small scripts for children (no nodes): what a case
reports reaches its test, and a case that hangs, crashes or never starts fails with a reason."""
import itertools
import textwrap
from pathlib import Path
from types import SimpleNamespace

import children

NETWORK = SimpleNamespace(host="127.0.0.1", port=1, tcp_port=2, public_key="00" * 32)


class Ports:
    def __init__(self):
        self.taken = itertools.count(40000)

    def take(self):
        return next(self.taken)


def script(tmp_path, body):
    """A case script: `body` runs with `case` (its first argument), `args` (all of them) and
    `here` (a folder for the cases' marks) defined."""
    path = tmp_path / "case.py"
    path.write_text(textwrap.dedent(f"""\
        import os, select, sys, time
        from pathlib import Path
        case, args, here = sys.argv[1], sys.argv[1:], Path({str(tmp_path)!r})
        """) + textwrap.dedent(body))
    return path


def run(tmp_path, body, cases, **policy):
    logs = tmp_path / "logs"
    logs.mkdir(exist_ok=True)
    return children.run(script(tmp_path, body), cases, bootstrapd=NETWORK, ports=Ports(), ports_each=3,
                        args=lambda case: case, logs=logs, **{"timeout": 60, **policy})


def test_the_command_line_and_the_outcomes(tmp_path):
    """A child parses what run() gives it with children.parser; its exit code and output come back."""
    results = run(tmp_path, f"""
        sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
        import children
        parser = children.parser()
        parser.add_argument("case")
        got = parser.parse_args()
        print("RESULT", got.case, got.host, got.port, got.tcp_port, got.key, *got.ports)
        sys.exit(int(case))
        """, [("0",), ("1",), ("3",)])
    assert {case: code for case, (code, _) in results.items()} == {("0",): 0, ("1",): 1, ("3",): 3}
    lines = {case: output.split() for case, (_, output) in results.items()}
    assert lines["1",][:6] == ["RESULT", "1", "127.0.0.1", "1", "2", "00" * 32]
    ports = [port for line in lines.values() for port in line[6:]]
    assert len(ports) == 9 and len(set(ports)) == 9, "three fresh ports for each child"


def test_hung_crashed_and_unstarted_cases_fail_with_a_reason(tmp_path):
    results = run(tmp_path, """
        if case == "hangs":
            time.sleep(600)
        if case == "crashes":
            os.abort()
        print("RESULT ok")
        """, [("hangs",), ("crashes",), ("late",)], timeout=3, at_once=2)
    assert results["hangs",][0] == "killed, still running after 3 s"
    assert results["crashes",][0] == -6
    # The crash freed a slot in time: the third case ran.
    assert results["late",] == (0, "RESULT ok\n")
    results = run(tmp_path, "time.sleep(600)\n", [("a",), ("b",)], timeout=1, at_once=1)
    assert results["b",] == ("not started within 1 s", "")


def test_at_once_and_again(tmp_path):
    """At most `at_once` run together; a case that was not set up runs once more (and fails
    if it is not set up again)."""
    results = run(tmp_path, """
        mark = here / f"{case}.ran"
        again = mark.exists()
        mark.touch()
        (here / f"{case}-{time.monotonic()}.running").touch()
        running = len(list(here.glob("*.running")))
        time.sleep(0.5)
        for m in here.glob(f"{case}-*.running"):
            m.unlink()
        print("RESULT", running)
        sys.exit(2 if case == "never" or (case == "once" and not again) else 0)
        """, [("never",), ("once",), ("a",), ("b",), ("c",)], at_once=2, again=True)
    assert {case: code for case, (code, _) in results.items()} == {
        ("never",): 2, ("once",): 0, ("a",): 0, ("b",): 0, ("c",): 0}
    assert max(int(output.split()[-1]) for _, output in results.values()) <= 2
    assert sorted(p.name for p in (tmp_path / "logs").iterdir()) == [
        "a.log", "b.log", "c.log", "never-again.log", "never.log", "once-again.log", "once.log"]


def test_linger_keeps_every_case_running_until_all_have_reported(tmp_path):
    """Each child reports, then waits for its stdin to close: none is stopped before the
    slowest has reported."""
    results = run(tmp_path, """
        time.sleep(float(case))
        print("RESULT ok", flush=True)
        print("reported", time.time(), flush=True)
        select.select([sys.stdin], [], [])
        print("stopped", time.time())
        """, [("0",), ("0.2",), ("3",)], linger=True)
    assert all(code == 0 for code, _ in results.values()), results
    times = [dict(line.split() for line in output.splitlines()[1:]) for _, output in results.values()]
    assert min(float(t["stopped"]) for t in times) >= max(float(t["reported"]) for t in times)


def test_linger_awaits_the_second_run_of_a_case_not_set_up(tmp_path):
    """A case that was not set up ends a moment after its result line (it does not linger);
    though every case has reported by then, it runs again, and its second run is collected."""
    results = run(tmp_path, """
        mark = here / f"{case}.ran"
        again = mark.exists()
        mark.touch()
        if case == "late" and not again:
            print("RESULT not set up: no network", flush=True)
            time.sleep(1)
            sys.exit(2)
        print("RESULT ok", flush=True)
        select.select([sys.stdin], [], [])
        """, [("lingers",), ("late",)], linger=True, again=True)
    assert results == {("lingers",): (0, "RESULT ok\n"), ("late",): (0, "RESULT ok\n")}
    assert sorted(p.name for p in (tmp_path / "logs").iterdir()) == ["late-again.log", "late.log", "lingers.log"]
