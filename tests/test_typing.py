"""The installed type stub against the built module, the examples and the test kit under mypy --strict.

mypy runs in a scratch directory so that it reads the stub installed with the module, not the
one in the source tree.
"""
import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import drellum

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "drellum.pyi"

# Where the stub names parameters differently from the docstring's first line, and why.
RENAMED = {
    # Takes packed RGB; the docstring names the planes it is converted to.
    ("ToxAV", "video_send_frame"): ["friend_number", "width", "height", "rgb"],
}


def stub_classes():
    return {c.name: c for c in ast.parse(STUB.read_text()).body if isinstance(c, ast.ClassDef)}


def mypy(tmp_path, *args):
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, capture_output=True, text=True,
                          timeout=240)


def test_stub_matches_module(tmp_path):
    run = mypy(tmp_path, "mypy.stubtest", "drellum", "--allowlist", str(ROOT / "tests/stubtest-allowlist.txt"))
    assert run.returncode == 0, run.stdout + run.stderr


def test_examples_pass_mypy_strict(tmp_path):
    run = mypy(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(ROOT / "examples"))
    assert run.returncode == 0, run.stdout + run.stderr


def test_test_kit_passes_mypy_strict(tmp_path):
    """The installed drellum_testing package, typed (py.typed), as a user's checker reads it."""
    run = mypy(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "-p", "drellum_testing")
    assert run.returncode == 0, run.stdout + run.stderr
    import drellum_testing
    assert (Path(drellum_testing.__file__).parent / "py.typed").exists()


def stub_methods():
    for name in ("Tox", "ToxAV"):
        for fn in stub_classes()[name].body:
            if isinstance(fn, ast.FunctionDef) and not fn.name.startswith(("on_", "__")):
                yield pytest.param(name, fn, id=f"{name}.{fn.name}")


@pytest.mark.parametrize("cls, fn", list(stub_methods()))
def test_stub_parameters_follow_docstring(cls, fn):
    """Every method takes positional arguments only, named as its docstring's signature line
    names them."""
    method = getattr(drellum, cls).__dict__.get(fn.name)
    assert method is not None, f"the stub has {cls}.{fn.name}, the module has not"
    doc = method.__doc__
    head = re.fullmatch(r"(\w+)\((.*)\)", doc.split("\n", 1)[0])
    assert head and head[1] == fn.name
    documented = [p.split("=")[0].strip() for p in head[2].split(",") if p.strip()]  # "name=default" too
    args = fn.args
    assert [a.arg for a in args.args] in ([], ["self"]) and not (args.kwonlyargs or args.vararg or args.kwarg), \
        "methods take positional-only arguments"
    names = [a.arg for a in args.posonlyargs + args.args][1:]
    assert names == RENAMED.get((cls, fn.name), documented)


OPTIONS_KINDS = """
import dataclasses
from typing import NamedTuple

import drellum


@dataclasses.dataclass(frozen=True)
class Frozen:
    savedata_data: bytes = b""
    proxy_host: str = ""
    proxy_port: int = 0
    proxy_type: int = 0
    ipv6_enabled: bool = False
    udp_enabled: bool = True
    start_port: int = 0
    end_port: int = 0
    tcp_port: int = 0


class Tuple(NamedTuple):
    savedata_data: bytes = b""
    proxy_host: str = ""
    proxy_port: int = 0
    proxy_type: int = 0
    ipv6_enabled: bool = False
    udp_enabled: bool = True
    start_port: int = 0
    end_port: int = 0
    tcp_port: int = 0


@dataclasses.dataclass
class Plain:  # settable attributes still pass
    savedata_data: bytes = b""
    proxy_host: str = ""
    proxy_port: int = 0
    proxy_type: int = 0
    ipv6_enabled: bool = False
    udp_enabled: bool = True
    start_port: int = 0
    end_port: int = 0
    tcp_port: int = 0


@dataclasses.dataclass(frozen=True)
class Newer(Frozen):
    savedata_type: int = 0
    local_discovery_enabled: bool = False
    hole_punching_enabled: bool = True
    dht_announcements_enabled: bool = True
    experimental_groups_persistence: bool = True


def start(options: drellum.ToxOptions) -> drellum.Tox:
    return drellum.Tox(options)


def newer(options: drellum.ToxNewerOptions) -> drellum.Tox:
    return drellum.Tox(options)


version: str = drellum.__version__
nodes = [start(Frozen()), start(Tuple()), start(Plain()), newer(Newer())]
"""


CHECKERS = {
    "mypy": lambda tmp_path, source: ["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(source)],
    "pyright": lambda tmp_path, source: ["pyright", "--pythonpath", sys.executable, str(source)],
}


@pytest.mark.parametrize("checker", CHECKERS)
def test_read_only_options_pass_type_checkers(tmp_path, checker):
    """A frozen dataclass and a NamedTuple are options objects as much as a plain dataclass;
    one attribute short is still refused."""
    source = tmp_path / "options_kinds.py"
    short = OPTIONS_KINDS.replace("    tcp_port: int = 0\n\n\nclass Tuple", "\n\nclass Tuple")
    assert short != OPTIONS_KINDS
    for text, refused in ((OPTIONS_KINDS, False), (short, True)):
        source.write_text(text)
        run = mypy(tmp_path, *CHECKERS[checker](tmp_path, source))
        output = run.stdout + run.stderr
        assert run.returncode == (1 if refused else 0), output
        if refused:
            assert '"Frozen"' in output and '"Newer"' in output and "tcp_port" in output, output
