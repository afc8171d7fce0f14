"""The installed type stub against the built module, and the examples under mypy --strict.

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
