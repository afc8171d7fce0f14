"""Adds the licences of the libraries that auditwheel bundled into a repaired wheel: the Debian
copyright file of each (with the licence texts of its parts) goes into the .dist-info's
licenses/bundled/, is listed as a License-File, and the licence expression names its licence.
The libraries are those of the wheel's SBOM that auditwheel wrote; for a wheel built against a
sysroot of unpacked Debian packages, which the host's package database does not know, they are
the libraries in the wheel, found in the sysroot's list of library files (SYSROOT.libraries, lines
"PATH PACKAGE SOURCE"). The wheel's libtoxcore is the one built by tools/build_toxcore.sh from a
Debian source package into TOXCORE (a prefix): its licences are those of that source tree
(debian/copyright and LICENSE, which the build copied into TOXCORE/share/doc/toxcore, with the
source package's name and version), and the SBOM names that source package. Run by ./run wheel.

Usage: wheel_licenses.py --toxcore TOXCORE [--sysroot SYSROOT] WHEEL (rewritten in place)
"""
import argparse
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# The licence of each library, by Debian source package; the copyright files name the licences
# of single files in them, which are all permissive.
LICENCES = {
    "libsodium": "ISC",
    "opus": "BSD-3-Clause",
    "libvpx": "BSD-3-Clause",
}


# The licences of the source-built libtoxcore, by source package: toxcore's own code, and the
# MessagePack library of third_party/cmp (Expat) that is compiled into it.
TOXCORE_LICENCES = {
    "libtoxcore": ["GPL-3.0-or-later", "MIT"],
}


def fail(message: str) -> None:
    sys.exit(f"error: {message}")


SBOM = "sboms/auditwheel.cdx.json"


def read_sbom(wheel: zipfile.ZipFile, dist_info: str, sysroot: Path | None) -> dict | None:
    """auditwheel's SBOM; None for a wheel built against a sysroot, where auditwheel writes none
    (it knows the libraries' packages only from the host's package database)."""
    try:
        return json.loads(wheel.read(f"{dist_info}/{SBOM}"))
    except KeyError:
        if sysroot:
            return None
        fail("the wheel has no auditwheel SBOM: repair it with auditwheel 6.8 or later first")
        raise


def bundled_packages(sbom: dict) -> list[str]:
    """The Debian binary packages of the libraries in the wheel, from auditwheel's SBOM (the
    source-built toxcore, which no package holds, is left out by with_toxcore)."""
    packages = []
    for component in sbom.get("components", []):
        purl = component.get("purl", "")
        if purl.startswith("pkg:deb/"):
            packages.append(component["name"])
        elif not purl.startswith("pkg:pypi/"):
            fail(f"bundled library of unknown origin: {purl or component.get('name')}")
    return sorted(packages)


def toxcore_source(prefix: Path) -> dict[str, str]:
    """Source, Version and Release of the toxcore that tools/build_toxcore.sh built into prefix."""
    fields = dict(line.split(": ", 1) for line in (prefix / "share/doc/toxcore/source").read_text().splitlines())
    if not {"Source", "Version", "Release"} <= fields.keys():
        fail(f"{prefix}/share/doc/toxcore/source does not name the source package")
    return fields


def with_toxcore(sbom: dict, source: dict[str, str]) -> dict:
    """The SBOM with the source-built toxcore as a component of its own: Debian's source package.
    Components that name a Debian toxcore package are refused (the wheel would carry two)."""
    components = sbom.get("components", [])
    for component in components:
        if component.get("purl", "").startswith("pkg:deb/") and "toxcore" in component.get("name", ""):
            fail(f"the wheel bundles a packaged toxcore ({component['purl']}), not the source-built one")
    purl = f"pkg:deb/debian/{source['Source']}@{source['Version']}?arch=source&distro={source['Release']}"
    components.append({"type": "library", "bom-ref": purl, "name": source["Source"],
                       "version": source["Version"], "purl": purl,
                       "description": f"built from Debian {source['Release']}'s source package"})
    sbom["components"] = components
    top = sbom.get("metadata", {}).get("component", {}).get("bom-ref")
    dependencies = sbom.setdefault("dependencies", [])
    for entry in dependencies:
        if entry.get("ref") == top:
            entry.setdefault("dependsOn", []).append(purl)
    dependencies.append({"ref": purl})
    return sbom


def sysroot_packages(wheel: zipfile.ZipFile, sysroot: Path) -> dict[str, str]:
    """The Debian binary packages of the libraries in the wheel with their source packages, from
    the sysroot's list of library files. auditwheel renames a bundled libNAME.so.V to
    libNAME-HASH.so.V."""
    owners: dict[str, tuple[str, str]] = {}
    for line in Path(f"{sysroot}.libraries").read_text().splitlines():
        path, package, source = line.split()
        owners[Path(path).name] = (package, source)
    packages = {}
    for name in wheel.namelist():
        if not re.fullmatch(r"[^/]+\.libs/[^/]+", name) or is_toxcore(name):
            continue
        original = re.sub(r"-[0-9a-f]{8}(?=\.so)", "", name.split("/")[1])
        if original not in owners:
            fail(f"bundled library {name} is none of the sysroot's")
        package, source = owners[original]
        packages[package] = source
    return packages


def is_toxcore(name: str) -> bool:
    return name.split("/")[-1].startswith("libtoxcore")


def source_package(package: str) -> str:
    out = subprocess.run(["dpkg-query", "-W", "-f=${source:Package}", package],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def with_licences(metadata: str, expression: str, files: list[str]) -> str:
    """The METADATA text with ``expression`` as License-Expression and ``files`` added after the
    License-File lines already there (the headers end at the first empty line)."""
    headers, sep, body = metadata.partition("\n\n")
    lines = headers.split("\n")
    if not any(line.startswith("License-Expression: ") for line in lines):
        fail("the wheel's metadata has no License-Expression")
    out = []
    for line in lines:
        if line.startswith("License-Expression: "):
            line = f"License-Expression: {expression}"
        out.append(line)
    last = max(i for i, line in enumerate(out) if line.startswith(("License-File: ", "License-Expression: ")))
    out[last + 1:last + 1] = [f"License-File: {name}" for name in files]
    return "\n".join(out) + sep + body


def main(path: Path, toxcore: Path, sysroot: Path | None) -> None:
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        dist_info = next(n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info"))
        if any(n.startswith(f"{dist_info}/licenses/bundled/") for n in names):
            fail(f"{path.name} already carries the bundled libraries' licences")
        if not any(is_toxcore(n) and re.fullmatch(r"[^/]+\.libs/[^/]+", n) for n in names):
            fail(f"{path.name} bundles no libtoxcore")
        sbom = read_sbom(wheel, dist_info, sysroot)
        if sysroot:
            sources = sysroot_packages(wheel, sysroot)
        else:
            assert sbom is not None
            sources = {package: source_package(package) for package in bundled_packages(sbom)}
        tox_source = toxcore_source(toxcore)
        if sbom is not None:
            sbom = with_toxcore(sbom, tox_source)
        packages = sorted(sources)
        if not packages:
            fail(f"{path.name} bundles no library besides toxcore")
        added: dict[str, bytes] = {}
        doc = toxcore / "share/doc/toxcore"
        for name in ("copyright", "LICENSE"):
            added[f"bundled/{tox_source['Source']}/{name}"] = (doc / name).read_bytes()
        if tox_source["Source"] not in TOXCORE_LICENCES:
            fail(f"toxcore's source package {tox_source['Source']} has no licence known here")
        expression = list(TOXCORE_LICENCES[tox_source["Source"]])
        for package in packages:
            source = sources[package]
            if source not in LICENCES:
                fail(f"the wheel bundles {package} (from {source}), whose licence is not known here")
            copyright_file = (sysroot or Path("/")) / "usr/share/doc" / package / "copyright"
            added[f"bundled/{package}/copyright"] = copyright_file.read_bytes()
            if LICENCES[source] not in expression:
                expression.append(LICENCES[source])
        metadata_name = f"{dist_info}/METADATA"
        record_name = f"{dist_info}/RECORD"
        metadata = with_licences(wheel.read(metadata_name).decode(), " AND ".join(expression), list(added))
        contents = {n: wheel.read(n) for n in names if n != record_name}
        infos = {n: wheel.getinfo(n) for n in names}

    contents[metadata_name] = metadata.encode()
    if sbom is not None:
        contents[f"{dist_info}/{SBOM}"] = (json.dumps(sbom, indent=2) + "\n").encode()
    for name, data in added.items():
        contents[f"{dist_info}/licenses/{name}"] = data
    record = "".join(record_line(n, d) + "\n" for n, d in contents.items() if not n.endswith("/"))
    record += f"{record_name},,\n"
    contents[record_name] = record.encode()

    fd, tmp = tempfile.mkstemp(dir=path.parent, suffix=".whl")
    os.close(fd)
    try:
        with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as out:
            for name, data in contents.items():
                info = infos.get(name) or zipfile.ZipInfo(name, infos[metadata_name].date_time)
                info.compress_type = zipfile.ZIP_DEFLATED
                if name not in infos:
                    info.external_attr = 0o100644 << 16
                out.writestr(info, data)
        os.chmod(tmp, 0o644)  # mkstemp made it private; a wheel is a file like any other
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    print(f"{path.name}: License-Expression {' AND '.join(expression)}; licences of {', '.join(packages)}"
          f" and of toxcore's source package {tox_source['Source']} {tox_source['Version']} ({tox_source['Release']})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--toxcore", type=Path, required=True)
    parser.add_argument("--sysroot", type=Path)
    parser.add_argument("wheel", type=Path)
    args = parser.parse_args()
    main(args.wheel, args.toxcore, args.sysroot)
