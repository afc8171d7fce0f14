"""Building from source and loading toxcore: a build without toxcore's pkg-config files stops with
one message naming what to install, DRELLUM_TOXCORE_PREFIX builds against a toxcore installed
elsewhere, and the import refuses a libtoxcore that toxcore's own check finds incompatible."""
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CODECS = ("vpx", "opus", "libsodium")

pytestmark = pytest.mark.skipif(shutil.which("pkg-config") is None, reason="needs pkg-config")


def pkg_config(*args: str) -> str:
    return subprocess.run(["pkg-config", *args], check=True, capture_output=True, text=True).stdout.strip()


def build_env(**extra: str) -> dict[str, str]:
    """The environment without the sanitizer runtime and without pkg-config or module paths."""
    drop = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "PYTHONPATH", "PKG_CONFIG_PATH",
            "PKG_CONFIG_LIBDIR", "DRELLUM_TOXCORE_PREFIX"}
    return {**{k: v for k, v in os.environ.items() if k not in drop}, **extra}


def pip_wheel(tmp_path: Path, env: dict[str, str], *settings: str) -> subprocess.CompletedProcess:
    """pip wheel of the tree, as a user runs it, in a build directory of its own."""
    command = [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q",
               "-C", f"build-dir={tmp_path / 'build'}", *(f"-C{s}" for s in settings),
               "-w", str(tmp_path / "wheel"), str(ROOT)]
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)


def pc_dir(tmp_path: Path, modules: tuple[str, ...]) -> Path:
    """A pkg-config directory holding the system's .pc files of ``modules`` only."""
    path = tmp_path / "pkgconfig"
    path.mkdir()
    for module in modules:
        shutil.copy(Path(pkg_config("--variable=pcfiledir", module)) / f"{module}.pc", path)
    return path


@pytest.mark.parametrize("found, settings, missing", [
    ((), (), "toxcore, vpx, opus, libsodium"),
    (CODECS, (), "toxcore"),
    (("toxcore", "vpx", "opus"), (), "libsodium"),
    (("toxcore", *CODECS), ("cmake.define.PKG_CONFIG_EXECUTABLE=/nonexistent/pkg-config",), "pkg-config"),
], ids=["nothing", "toxcore", "libsodium", "no pkg-config"])
def test_build_without_the_libraries_names_what_to_install(tmp_path, found, settings, missing):
    result = pip_wheel(tmp_path, build_env(PKG_CONFIG_LIBDIR=str(pc_dir(tmp_path, found))), *settings)
    output = re.sub(r"\s+", " ", result.stdout + result.stderr)
    assert result.returncode != 0
    assert output.count("CMake Error") == 1, output
    assert f"Not found: {missing}." in output, output
    for command in ("Debian/Ubuntu: sudo apt-get install libtoxcore-dev libsodium-dev libopus-dev libvpx-dev",
                    "Fedora: sudo dnf install toxcore-devel libsodium-devel opus-devel libvpx-devel",
                    "Arch: sudo pacman -S toxcore libsodium opus libvpx",
                    "set DRELLUM_TOXCORE_PREFIX to its prefix"):
        assert command in output, output
    assert "Call Stack" not in output and "FindPkgConfig" not in output, output
    assert not (tmp_path / "build" / "CMakeFiles" / "drellum.dir").exists(), "the build went past the check"


@pytest.fixture
def toxcore_prefix(tmp_path):
    """A copy of the system's toxcore (library, headers, pkg-config file) under its own prefix,
    whose pkg-config directory also holds the codecs' files."""
    prefix = tmp_path / "toxcore"
    pc = prefix / "lib" / "pkgconfig"
    pc.mkdir(parents=True)
    libdir = Path(pkg_config("--variable=libdir", "toxcore"))
    real = (libdir / "libtoxcore.so").resolve()
    shutil.copy(real, prefix / "lib")
    for name in ("libtoxcore.so", "libtoxcore.so.2"):
        (prefix / "lib" / name).symlink_to(real.name)
    shutil.copytree(Path(pkg_config("--variable=includedir", "toxcore")) / "tox", prefix / "include" / "tox")
    text = (Path(pkg_config("--variable=pcfiledir", "toxcore")) / "toxcore.pc").read_text()
    text = re.sub(r"(?m)^prefix=.*$", f"prefix={prefix}", text)
    text = re.sub(r"(?m)^libdir=.*$", "libdir=${prefix}/lib", text)
    text = re.sub(r"(?m)^includedir=.*$", "includedir=${prefix}/include", text)
    (pc / "toxcore.pc").write_text(text)
    for module in CODECS:
        shutil.copy(Path(pkg_config("--variable=pcfiledir", module)) / f"{module}.pc", pc)
    return prefix


def loaded_toxcore(tmp_path: Path) -> list[str]:
    """The libtoxcore files mapped by the module of the wheel that pip_wheel built last."""
    (wheel,) = (tmp_path / "wheel").glob("drellum-*.whl")
    installed = tmp_path / "installed"
    shutil.rmtree(installed, ignore_errors=True)
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(installed)
    wheel.unlink()
    probe = ("import drellum; print(*sorted({line.split()[-1] for line in open('/proc/self/maps')"
             " if 'libtoxcore' in line}))")
    result = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, capture_output=True, text=True,
                            env=build_env(PYTHONPATH=str(installed)), timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_toxcore_prefix_builds_against_and_loads_that_toxcore(tmp_path, toxcore_prefix):
    empty = tmp_path / "empty"
    empty.mkdir()
    result = pip_wheel(tmp_path, build_env(PKG_CONFIG_LIBDIR=str(empty), DRELLUM_TOXCORE_PREFIX=str(toxcore_prefix)))
    assert result.returncode == 0, result.stdout + result.stderr
    assert loaded_toxcore(tmp_path) == [str((toxcore_prefix / "lib" / "libtoxcore.so").resolve())]
    # The same build directory, once that toxcore is gone and the variable unset, looks again and
    # takes the system's toxcore (a stale cache would link the missing file).
    shutil.rmtree(toxcore_prefix)
    result = pip_wheel(tmp_path, build_env())
    assert result.returncode == 0, result.stdout + result.stderr
    system = (Path(pkg_config("--variable=libdir", "toxcore")) / "libtoxcore.so").resolve()
    assert [Path(p).resolve() for p in loaded_toxcore(tmp_path)] == [system]


# Stands in for libtoxcore's version functions (preloaded, so the module's calls reach these):
# reports version 9.8.7, the verdict COMPATIBLE, and the version the module asked about.
SHIM = r"""
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
uint32_t tox_version_major(void) { return 9; }
uint32_t tox_version_minor(void) { return 8; }
uint32_t tox_version_patch(void) { return 7; }
bool tox_version_is_compatible(uint32_t major, uint32_t minor, uint32_t patch)
{
    fprintf(stderr, "asked about %u.%u.%u\n", major, minor, patch);
    return COMPATIBLE;
}
"""


@pytest.mark.parametrize("compatible", [0, 1], ids=["incompatible", "compatible"])
def test_import_asks_toxcore_whether_the_loaded_library_fits(tmp_path, compatible):
    source = tmp_path / "shim.c"
    source.write_text(SHIM)
    shim = tmp_path / "libshim.so"
    subprocess.run(["cc", "-shared", "-fPIC", f"-DCOMPATIBLE={compatible}", "-o", str(shim), str(source)],
                   check=True, env=build_env())
    # After the sanitizer runtime, which must come first when it is preloaded.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    result = subprocess.run([sys.executable, "-c", "import drellum; print('imported')"], cwd=ROOT,
                            env={**os.environ, "LD_PRELOAD": preload}, capture_output=True, text=True, timeout=60)
    # The toxcore this process loaded is the one the module under test was built against (the
    # system's, or that of ./run test --toxcore).
    import drellum
    built = ".".join(map(str, drellum.toxcore_version()))
    assert f"asked about {built}\n" in result.stderr
    if compatible:
        assert (result.returncode, result.stdout) == (0, "imported\n"), result.stderr
    else:
        assert result.returncode == 1 and not result.stdout
        assert result.stderr.rstrip().splitlines()[-1] == (
            f"ImportError: drellum was built against toxcore {built}, but the libtoxcore loaded is 9.8.7, "
            "which is not compatible with it")


def licence_case(tmp_path, sbom_packages):
    """A repaired wheel's skeleton with libtoxcore in drellum.libs and an SBOM of the Debian
    packages ``sbom_packages``, and the prefix of a source-built toxcore; the command that adds
    the licences."""
    dist_info = "drellum-0.1.0.dist-info"
    wheel = tmp_path / "drellum-0.1.0-cp311-cp311-manylinux_2_34_x86_64.whl"
    top = "pkg:pypi/drellum@0.1.0"
    sbom = {"metadata": {"component": {"bom-ref": top}},
            "components": [{"name": name, "purl": f"pkg:deb/debian/{name}@{version}"} for name, version in sbom_packages],
            "dependencies": [{"ref": top, "dependsOn": []}]}
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr(f"{dist_info}/METADATA", "Metadata-Version: 2.4\nName: drellum\nVersion: 0.1.0\n"
                         "License-Expression: GPL-3.0-or-later\nLicense-File: LICENSE\n\nThe description.\n")
        archive.writestr(f"{dist_info}/sboms/auditwheel.cdx.json", json.dumps(sbom))
        archive.writestr("drellum.libs/libtoxcore-0123abcd.so.2.22.0", b"\x7fELF")
        archive.writestr(f"{dist_info}/RECORD", "")
    wheel.chmod(0o644)
    doc = tmp_path / "toxcore/share/doc/toxcore"
    doc.mkdir(parents=True)
    (doc / "copyright").write_text("Files: *\nLicense: GPL-3+\n\nFiles: third_party/cmp/*\nLicense: Expat\n")
    (doc / "LICENSE").write_text("GNU GENERAL PUBLIC LICENSE\n")
    (doc / "source").write_text("Source: libtoxcore\nVersion: 0.2.22-1\nRelease: sid\n")
    command = [sys.executable, str(ROOT / "tools/wheel_licenses.py"), "--toxcore", str(tmp_path / "toxcore"), str(wheel)]
    return wheel, dist_info, command


def test_bundled_licences_rewrite_the_wheel_readable_for_everyone(tmp_path):
    """tools/wheel_licenses.py (run on the repaired wheel) adds the bundled libraries' licences:
    the source-built toxcore's from its source tree, named in the SBOM by its source package,
    the others' from their Debian packages; the licence expression names each licence once. It
    leaves a wheel file of mode 0644, whatever the umask, as pip and auditwheel write it."""
    # libsodium's runtime package as installed here (libsodium23 on bookworm, libsodium26 later).
    listed = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version} ${db:Status-Status}\n", "libsodium[0-9]*"],
                            capture_output=True, text=True).stdout.split("\n")
    sodium, version = next(line.split()[:2] for line in listed if line.endswith(" installed"))
    wheel, dist_info, command = licence_case(tmp_path, [(sodium, version)])
    result = subprocess.run(["sh", "-c", 'umask 077 && exec "$@"', "sh", *command], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert wheel.stat().st_mode & 0o777 == 0o644
    with zipfile.ZipFile(wheel) as archive:
        metadata = archive.read(f"{dist_info}/METADATA").decode()
        assert "License-Expression: GPL-3.0-or-later AND MIT AND ISC\n" in metadata
        assert [line for line in metadata.splitlines() if line.startswith("License-File: ")] == [
            "License-File: LICENSE", "License-File: bundled/libtoxcore/copyright",
            "License-File: bundled/libtoxcore/LICENSE", f"License-File: bundled/{sodium}/copyright"]
        assert archive.read(f"{dist_info}/licenses/bundled/libtoxcore/LICENSE") == b"GNU GENERAL PUBLIC LICENSE\n"
        sbom = json.loads(archive.read(f"{dist_info}/sboms/auditwheel.cdx.json"))
        toxcore = "pkg:deb/debian/libtoxcore@0.2.22-1?arch=source&distro=sid"
        assert [c["purl"] for c in sbom["components"]][-1] == toxcore
        assert sbom["dependencies"][0]["dependsOn"] == [toxcore]
        record = archive.read(f"{dist_info}/RECORD").decode()
        assert f"{dist_info}/licenses/bundled/libtoxcore/copyright,sha256=" in record
        added = archive.getinfo(f"{dist_info}/licenses/bundled/libtoxcore/copyright")
        assert (added.external_attr >> 16) & 0o777 == 0o644


def test_bundled_licences_refuse_a_packaged_toxcore(tmp_path):
    """A wheel whose SBOM names a Debian toxcore package bundles the system's toxcore instead of
    the source-built one: refused, the wheel left as it was."""
    wheel, dist_info, command = licence_case(tmp_path, [("libtoxcore2", "0.2.18-1")])
    before = wheel.read_bytes()
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "bundles a packaged toxcore (pkg:deb/debian/libtoxcore2@0.2.18-1)" in result.stderr
    assert wheel.read_bytes() == before
