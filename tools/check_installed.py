"""Checks a drellum installed from a wheel: run by ./run check-package with the fresh venv's
interpreter, outside the source tree, inside the private network namespace."""
import importlib.metadata as metadata
import sys
from dataclasses import dataclass
from pathlib import Path

import drellum


@dataclass
class Options:
    savedata_data: bytes = b""
    proxy_host: str = ""
    proxy_port: int = 0
    proxy_type: int = 0
    ipv6_enabled: bool = False
    udp_enabled: bool = True
    start_port: int = 34999
    end_port: int = 34999
    tcp_port: int = 0


def main(expected_version: str) -> None:
    assert Path(drellum.__file__).is_relative_to(sys.prefix), f"not the installed module: {drellum.__file__}"
    assert metadata.version("drellum") == expected_version, metadata.version("drellum")
    meta = metadata.metadata("drellum")
    for field in ("Summary", "License", "Requires-Python"):
        assert meta[field], f"metadata lacks {field}"
    assert "Typing :: Typed" in meta.get_all("Classifier")
    files = {str(f) for f in metadata.files("drellum") or ()}
    for name in ("drellum.pyi", "drellum-stubs/__init__.pyi", "drellum-stubs/py.typed"):
        assert name in files, f"the wheel does not install {name}"

    tox = drellum.Tox(Options())
    av = drellum.ToxAV(tox)
    assert len(tox.self_get_address()) == 76 and av.get_tox() is tox
    tox.iterate()
    av.iterate()
    del av
    tox.kill()
    print(f"drellum {expected_version} from {drellum.__file__}: ok")


if __name__ == "__main__":
    main(sys.argv[1])
