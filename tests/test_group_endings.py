"""Ending a new group chat, or adding one, from inside its own events' handlers: each (event,
method) case runs in its own child process (tests/group_ending_case.py), eight at a time, with
two fresh nodes in a group that one founded and the other joined by its chat id."""
from pathlib import Path

import pytest

import children
import drellum
from conftest import PORTS
from group_ending_case import METHODS, TRIGGERS

pytestmark = pytest.mark.skipif(drellum.toxcore_version() < (0, 2, 19),
                                reason="group chats need toxcore 0.2.19 or later")

TABLE = [(event, method) for event in TRIGGERS for method in METHODS]
SCRIPT = Path(__file__).resolve().parent / "group_ending_case.py"
TIMEOUT = 1200  # for the whole table
AT_ONCE = 8  # cases running together: many new nodes at once slow each one's join down


@pytest.fixture(scope="module")
def outcomes(bootstrapd, tmp_path_factory):
    """Runs the cases, AT_ONCE at a time, each that could not set up once more; a case that has
    reported keeps its nodes running until all have (nodes that vanish slow the others' onion
    down: with them gone, nodes went offline for minutes). Their (exit code, output) by case."""
    return children.run(SCRIPT, TABLE, bootstrapd=bootstrapd, ports=PORTS, ports_each=2, args=lambda case: case,
                        logs=tmp_path_factory.mktemp("group-endings"), timeout=TIMEOUT, at_once=AT_ONCE,
                        again=True, linger=True)


@pytest.mark.parametrize("event, method", TABLE, ids=[f"{e}-{m}" for e, m in TABLE])
def test_group_method_from_its_handler(outcomes, event, method):
    code, output = outcomes[event, method]
    assert code == 0, f"on_group_{event} x {method}: exit {code}\n{output[-4000:]}"
