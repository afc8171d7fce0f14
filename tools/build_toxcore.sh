#!/usr/bin/env bash
# Builds toxcore (with toxav, toxencryptsave and tox-bootstrapd) from the Debian source package
# of a release and installs it into a prefix:
#   tools/build_toxcore.sh RELEASE PREFIX [EXTRA_CFLAGS]
# e.g. tools/build_toxcore.sh sid build/toxcore-0.2.22. The source is unpacked (with Debian's
# patches) under build/toxcore-src/RELEASE. Quick when PREFIX already holds a build of the same
# source version and flags. Needs root for apt (a deb-src entry for RELEASE is added if missing).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 RELEASE PREFIX [EXTRA_CFLAGS]" >&2; exit 2; }
release=$1
prefix=$(realpath -m "$2")
cflags=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
src_root=$root/build/toxcore-src/$release
apt_opts=(-o DPkg::Lock::Timeout=900 -o Acquire::Retries=3)

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# "NAME VERSION" of the source package that builds libtoxcore2 in RELEASE (its name differs
# between releases), or nothing when apt knows no such source there.
source_package() {
    local name
    for name in $(apt-cache showsrc libtoxcore2 2>/dev/null | sed -n 's/^Package: //p' | sort -u); do
        apt-cache madison "$name" 2>/dev/null |
            awk -F'|' -v rel="$release" -v name="$name" \
                '$3 ~ (" " rel "/") && $3 ~ /Sources/ { gsub(/ /, "", $2); print name, $2 }'
    done | sort -k2,2V | tail -1
}

# A deb-src entry for RELEASE from the same mirror as the machine's own Debian entry.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/drellum-src-$release.sources uris keyring
    if [ ! -f "$list" ]; then
        uris=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
        [ -n "$uris" ] || uris=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' \
                                 /etc/apt/sources.list 2>/dev/null | grep -v security | head -1)
        [ -n "$uris" ] || { echo "error: no Debian mirror found in the apt sources" >&2; exit 1; }
        keyring=/usr/share/keyrings/debian-archive-keyring.gpg
        log "adding a deb-src entry for $release ($list)"
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
            "$uris" "$release" "$keyring" | as_root tee "$list" >/dev/null
        as_root apt-get "${apt_opts[@]}" update -qq \
            -o Dir::Etc::sourcelist="$list" -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
    fi
}

ensure_deps() {
    local missing=() pkg
    for pkg in cmake pkg-config dpkg-dev gcc g++ libsodium-dev libopus-dev libvpx-dev libconfig-dev; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return
    log "installing build dependencies: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq "${missing[@]}" >/dev/null
}

ensure_deps
ensure_deb_src
read -r package version <<<"$(source_package)" || true
if [ -z "${version:-}" ]; then
    as_root apt-get "${apt_opts[@]}" update -qq \
        -o Dir::Etc::sourcelist="/etc/apt/sources.list.d/drellum-src-$release.sources" \
        -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
    read -r package version <<<"$(source_package)" || true
fi
[ -n "${version:-}" ] || { echo "error: apt knows no toxcore source package in $release" >&2; exit 1; }
# The programs (tox-bootstrapd) find this libtoxcore, not the system's, by their run path.
stamp="toxcore $version cflags=$cflags rpath=$prefix/lib"
if [ "$(cat "$prefix/.drellum-build" 2>/dev/null)" = "$stamp" ]; then
    exit 0
fi

upstream=${version%-*}
upstream=${upstream#*:}
src=$src_root/$package-$upstream
if [ ! -d "$src" ]; then
    log "fetching the toxcore $version source package of $release"
    rm -rf "$src_root" && mkdir -p "$src_root"
    (cd "$src_root" && apt-get "${apt_opts[@]}" source -qq "$package=$version" >/dev/null)
fi

log "building toxcore $version into $prefix${cflags:+ (CFLAGS $cflags)}"
build=$src_root/build-$(printf '%s' "$cflags" | sha1sum | cut -c1-8)
rm -rf "$build" "$prefix"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_RPATH="$prefix/lib" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$cflags" -DCMAKE_SHARED_LINKER_FLAGS="$cflags" \
      -DBUILD_TOXAV=ON -DBOOTSTRAP_DAEMON=ON -DENABLE_SHARED=ON -DENABLE_STATIC=OFF \
      -DAUTOTEST=OFF -DUNITTEST=OFF -DDHT_BOOTSTRAP=OFF -DMUST_BUILD_TOXAV=ON >"$build.log" 2>&1 ||
    { tail -40 "$build.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; exit 1; }
cmake --install "$build" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; exit 1; }
echo "$stamp" > "$prefix/.drellum-build"
log "toxcore $version installed in $prefix"
