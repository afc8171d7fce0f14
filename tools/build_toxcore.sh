#!/usr/bin/env bash
# Builds toxcore (with toxav and toxencryptsave, and tox-bootstrapd in a native build) from the
# Debian source package of a release and installs it into a prefix:
#   tools/build_toxcore.sh [--version VERSION] [--arch arm64 --sysroot DIR] RELEASE PREFIX [CFLAGS]
# e.g. tools/build_toxcore.sh sid build/toxcore-0.2.22. The source comes through apt-get with a
# deb-src list of its own under build/toxcore-src/RELEASE/apt (the system's apt configuration
# stays as it is) and is unpacked there with Debian's patches. --version takes that version of the
# source package (a Debian version, or an upstream one such as 0.2.22 for its newest Debian
# revision) instead of the release's newest. CFLAGS are added to the compiler's and the
# linker's flags (e.g. the sanitizers). --arch arm64 cross-compiles with Debian's aarch64 cross
# compiler against the libsodium, libopus and libvpx of an arm64 sysroot; PREFIX must then lie
# inside that sysroot (pkg-config and CMake take paths there as the sysroot's own). Quick when
# PREFIX already holds a build of the same source version, architecture and flags. Exits with
# status 3 when the archive does not serve the source package.
set -euo pipefail
usage() { echo "usage: $0 [--version VERSION] [--arch arm64 --sysroot DIR] RELEASE PREFIX [CFLAGS]" >&2; exit 2; }
want_version= arch= sysroot=
while [ $# -gt 0 ]; do
    case "$1" in
        --version) [ $# -ge 2 ] || usage; want_version=$2; shift 2 ;;
        --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
        --sysroot) [ $# -ge 2 ] || usage; sysroot=$(realpath "$2"); shift 2 ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -ge 2 ] || usage
release=$1
prefix=$(realpath -m "$2")
cflags=${3:-}
case "$arch" in
    '') ;;
    arm64) triplet=aarch64-linux-gnu
           [ -n "$sysroot" ] || { echo "error: --arch $arch needs --sysroot" >&2; exit 2; }
           case "$prefix/" in "$sysroot"/*) ;; *) echo "error: PREFIX must lie inside the sysroot $sysroot" >&2; exit 2 ;; esac ;;
    *) echo "error: no cross build for $arch (known: arm64)" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
src_root=$root/build/toxcore-src/$release
apt_dir=$src_root/apt

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

ensure_deps() {
    local missing=() pkg
    local wanted=(cmake pkg-config dpkg-dev gcc g++)
    if [ -n "$arch" ]; then wanted+=("gcc-$triplet" "g++-$triplet"); else wanted+=(libsodium-dev libopus-dev libvpx-dev libconfig-dev); fi
    for pkg in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return
    log "installing build dependencies: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}" >/dev/null
}

# The Debian mirror of the machine's own apt entries.
mirror() {
    local uris
    uris=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)\/*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
    [ -n "$uris" ] || uris=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\/debian\)\/*[[:space:]].*/\2/p' \
                             /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -1)
    echo "${uris:-http://deb.debian.org/debian}"
}

# apt-get and apt-cache on the private deb-src list of RELEASE.
apt_private() {
    local tool=$1
    shift
    "$tool" -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Sandbox::User=root \
        -o Acquire::Retries=3 "$@"
}

# "NAME VERSION" of the source package that builds libtoxcore2 in RELEASE (its name differs
# between releases): VERSION, or the newest.
source_package() {
    apt_private apt-cache showsrc libtoxcore2 2>/dev/null |
        awk -v want="$want_version" '/^Package: / { name = $2 }
            /^Version: / { if (want == "" || $2 == want || index($2, want "-") == 1) print name, $2 }' |
        sort -k2,2V | tail -1
}

fail_fetch() {
    echo "error: Debian's toxcore source package${want_version:+ $want_version} of $release could not be fetched" \
         "($(grep -m1 -o 'E: .*' "$apt_dir/apt.log" 2>/dev/null || echo "see $apt_dir/apt.log"))" >&2
    exit 3
}

ensure_deps
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache"
echo "deb-src $(mirror) $release main" > "$apt_dir/sources.list"
read -r package version <<<"$(source_package)" || true
if [ -z "${version:-}" ]; then
    apt_private apt-get -qq update >"$apt_dir/apt.log" 2>&1 || fail_fetch
    read -r package version <<<"$(source_package)" || true
fi
[ -n "${version:-}" ] || { echo "E: no toxcore source${want_version:+ $want_version} in $release" >>"$apt_dir/apt.log"; fail_fetch; }
# The programs (tox-bootstrapd) find this libtoxcore, not the system's, by their run path.
stamp="toxcore $version arch=${arch:-native} cflags=$cflags rpath=$prefix/lib"
if [ "$(cat "$prefix/.drellum-build" 2>/dev/null)" = "$stamp" ]; then
    exit 0
fi

upstream=${version%-*}
upstream=${upstream#*:}
src=$src_root/$package-$upstream
if [ ! -f "$src/.drellum-$version" ]; then
    log "fetching the toxcore $version source package of $release"
    rm -rf "$src" "$src_root/unpack" && mkdir -p "$src_root/unpack"
    (cd "$src_root/unpack" && apt_private apt-get -qq source "$package=$version") >>"$apt_dir/apt.log" 2>&1 || fail_fetch
    mv "$src_root/unpack/$package-$upstream" "$src"
    # The Debian source files (the .dsc and the tarballs) stay beside it.
    mv "$src_root"/unpack/* "$src_root/" 2>/dev/null || true
    rm -rf "$src_root/unpack"
    touch "$src/.drellum-$version"
fi

build=$src_root/build-$(printf '%s %s' "${arch:-native}" "$cflags" | sha1sum | cut -c1-8)
cross=()
if [ -n "$arch" ]; then
    cat > "$build.toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_SYSROOT "$sysroot")
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_LIBRARY_ARCHITECTURE $triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "$sysroot")
EOF
    # tox-bootstrapd needs libconfig, which the sysroot lacks; only the library is wanted there.
    cross=(-DCMAKE_TOOLCHAIN_FILE="$build.toolchain.cmake" -DBOOTSTRAP_DAEMON=OFF)
fi
log "building toxcore $version${arch:+ for $arch} into $prefix${cflags:+ (CFLAGS $cflags)}"
rm -rf "$build" "$prefix"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_RPATH="$prefix/lib" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$cflags" -DCMAKE_SHARED_LINKER_FLAGS="$cflags" \
      -DBUILD_TOXAV=ON -DBOOTSTRAP_DAEMON=ON -DENABLE_SHARED=ON -DENABLE_STATIC=OFF \
      -DAUTOTEST=OFF -DUNITTEST=OFF -DDHT_BOOTSTRAP=OFF -DMUST_BUILD_TOXAV=ON "${cross[@]}" >"$build.log" 2>&1 ||
    { tail -40 "$build.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; exit 1; }
cmake --install "$build" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; exit 1; }
# Where the build came from, for the licences of a wheel that bundles it.
mkdir -p "$prefix/share/doc/toxcore"
cp "$src/debian/copyright" "$prefix/share/doc/toxcore/copyright"
cp "$src/LICENSE" "$prefix/share/doc/toxcore/LICENSE"
printf 'Source: %s\nVersion: %s\nRelease: %s\n' "$package" "$version" "$release" > "$prefix/share/doc/toxcore/source"
echo "$stamp" > "$prefix/.drellum-build"
log "toxcore $version installed in $prefix"
