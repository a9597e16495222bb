#!/usr/bin/env bash
# Builds OpenWrt's own userland for the tests that meet OpenWrt itself: ubusd,
# logd, logread and validate_data (ubox), the uci command, libubox with jshn,
# opkg and apk-tools 3, procd with its jail ujail (and the udebug library
# procd links), and keeps OpenWrt's init-script shell layer beside them. None of it is a Debian package; none of it goes into the repository.
#
#   scripts/openwrt-userland.sh           builds (once) and prints the prefix
#   scripts/openwrt-userland.sh --check   only says where the sources come from
#
# The sources are the pinned snapshots in ../shared/openwrt-src (a tarball per
# project and base-files/, see its README), or OPENWRT_SRC. Without that
# folder they are cloned at the same commits from OpenWrt's and Alpine's git
# servers, as a clone of this repository with network would do.
#
# The prefix is $AGENT_TOOLCHAIN_CACHE/openwrt-userland-<hash> (default
# /var/cache/openwrt-agent), the hash taken over the sources and `recipe`
# below; a second run with the same sources only checks its stamp. Its bin/ and
# sbin/ hold the programs (linked to its lib/ through $ORIGIN, so the prefix can
# move), share/libubox/jshn.sh the JSON shell library, and root/ the files of
# OpenWrt's shell layer at their places on a router (etc/rc.common,
# lib/functions.sh, lib/functions/procd.sh, lib/config/uci.sh, ...).
# procd's programs are sbin/procd, sbin/init (procd as PID 1) and sbin/ujail.
# The Debian packages it needs come from `scripts/setup.sh --openwrt`.
set -euo pipefail
recipe=2
here="$(cd "$(dirname "$0")/.." && pwd)"
cache="${AGENT_TOOLCHAIN_CACHE:-/var/cache/openwrt-agent}"
jobs="${AGENT_TOOLCHAIN_JOBS:-$(nproc)}"
src="${OPENWRT_SRC:-$here/../shared/openwrt-src}"

log() { echo "openwrt-userland: $*" >&2; }

# project -> "upstream commit" of the pinned snapshot.
declare -A upstream=(
  [libubox]="https://git.openwrt.org/project/libubox.git 1aa36ee774c8"
  [ubus]="https://git.openwrt.org/project/ubus.git 3cc98db1a422"
  [uci]="https://git.openwrt.org/project/uci.git 66127cd76c5d"
  [ubox]="https://git.openwrt.org/project/ubox.git cc34fb7b922f"
  [opkg-lede]="https://git.openwrt.org/project/opkg-lede.git 38eccbb1fd69"
  [apk-tools]="https://gitlab.alpinelinux.org/alpine/apk-tools.git 7e92634afe99"
  [udebug]="https://git.openwrt.org/project/udebug.git 875e1a7af6ca"
  [procd]="https://git.openwrt.org/project/procd.git 2c1834abae17"
)
projects=(libubox ubus uci ubox opkg-lede apk-tools udebug procd)

if [ "${1:-}" = --check ]; then
  if [ -d "$src" ]; then echo "openwrt-userland: sources from $src"; else echo "openwrt-userland: sources from the upstream git servers"; fi
  exit 0
fi

# The sources as a directory of unpacked trees, from the snapshots or git.
unpack_sources() { # DIR
  local dir="$1" p url commit
  mkdir -p "$dir"
  for p in "${projects[@]}"; do
    read -r url commit <<<"${upstream[$p]}"
    if [ -d "$src" ]; then
      tar -C "$dir" -xzf "$src/$p-$commit.tar.gz"
    else
      git clone -q "$url" "$dir/$p"
      git -C "$dir/$p" checkout -q "$commit"
    fi
  done
  if [ -d "$src" ]; then
    cp -a "$src/base-files" "$dir/base-files"
  else
    log "no $src: OpenWrt's shell layer (base-files) has no upstream repository of its own; set OPENWRT_SRC"
    exit 1
  fi
}

# What the build is made from: the snapshots' bytes, or the pinned commits.
inputs() {
  if [ -d "$src" ]; then
    (cd "$src" && find . -type f ! -name README.md -print0 | sort -z | xargs -0 sha256sum)
  else
    for p in "${projects[@]}"; do echo "$p ${upstream[$p]}"; done
  fi
  echo "recipe=$recipe"
}
key="$(inputs | sha256sum | cut -c1-12)"
prefix="$cache/openwrt-userland-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock-openwrt-userland"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

started=$SECONDS
staging="$prefix.tmp"
work="$cache/work-openwrt-userland-$key"
rm -rf "$staging" "$work"
mkdir -p "$staging" "$work"
unpack_sources "$work"

# Libraries are found in the prefix at run time through $ORIGIN, so the prefix
# can be renamed when complete.
cmake_project() { # NAME CMAKE-ARGS...
  local name="$1"
  shift
  log "$name ($((SECONDS - started)) s)"
  cmake -S "$work/$name" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$staging" -DCMAKE_PREFIX_PATH="$staging" \
    -DCMAKE_INSTALL_RPATH='$ORIGIN/../lib' -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
    -DCMAKE_C_FLAGS="-Wno-error -I$staging/include" -DCMAKE_EXE_LINKER_FLAGS="-L$staging/lib" \
    -DCMAKE_SHARED_LINKER_FLAGS="-L$staging/lib" "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/build-$name" -j "$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 ||
    { tail -30 "$work/$name.log" >&2; exit 1; }
}

cmake_project libubox -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTS=OFF
cmake_project ubus -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTS=OFF
cmake_project uci -DBUILD_LUA=OFF -DBUILD_TESTS=OFF
cmake_project ubox
cmake_project opkg-lede -DBUILD_TESTS=OFF -DVERSION="38eccbb1fd69 (OpenWrt)"

log "apk-tools ($((SECONDS - started)) s)"
(
  cd "$work/apk-tools"
  meson setup "$work/build-apk-tools" --prefix="$staging" --default-library=static \
    -Ddocs=disabled -Dhelp=disabled -Dlua=disabled -Dpython=disabled -Dtests=disabled \
    >"$work/apk-tools.log" 2>&1 &&
    meson compile -C "$work/build-apk-tools" -j "$jobs" >>"$work/apk-tools.log" 2>&1 &&
    meson install -C "$work/build-apk-tools" >>"$work/apk-tools.log" 2>&1
) || { tail -30 "$work/apk-tools.log" >&2; exit 1; }

# udebug: only its library, which procd links. Its CMake file looks for
# ucode's headers, for a module procd does not use: any directory will do.
log "udebug ($((SECONDS - started)) s)"
mkdir -p "$work/no-ucode"
cmake -S "$work/udebug" -B "$work/build-udebug" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$staging" -DCMAKE_PREFIX_PATH="$staging" -Ducode_include_dir="$work/no-ucode" \
  -DCMAKE_INSTALL_RPATH='$ORIGIN/../lib' -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
  -DCMAKE_C_FLAGS="-Wno-error -I$staging/include" -DCMAKE_SHARED_LINKER_FLAGS="-L$staging/lib" \
  >"$work/udebug.log" 2>&1 &&
  cmake --build "$work/build-udebug" -j "$jobs" --target udebug >>"$work/udebug.log" 2>&1 &&
  install -m 644 "$work/udebug/udebug.h" "$staging/include/" &&
  install -m 755 "$work/build-udebug/libudebug.so" "$staging/lib/" ||
  { tail -30 "$work/udebug.log" >&2; exit 1; }

# procd, built in its source directory (its header generators run as
# ./make_*_h.sh). glibc 2.36 has no strlcpy, which musl has and procd's
# utils.c uses: a header of our own gives it one. procd puts -Werror after
# CMAKE_C_FLAGS, so the warnings GCC 12 adds must be named.
log "procd ($((SECONDS - started)) s)"
cat >"$work/strlcpy.h" <<'HEADER'
#include <stddef.h>
static inline size_t procd_test_strlcpy(char *d, const char *s, size_t n) {
	size_t l = __builtin_strlen(s);
	if (n) {
		size_t c = l < n - 1 ? l : n - 1;
		__builtin_memcpy(d, s, c);
		d[c] = 0;
	}
	return l;
}
#define strlcpy procd_test_strlcpy
HEADER
(
  cd "$work/procd" &&
    cmake -S . -B . -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$staging" \
      -DCMAKE_PREFIX_PATH="$staging" -DCMAKE_INSTALL_LIBDIR=lib \
      -DJAIL_SUPPORT=ON -DSECCOMP_SUPPORT=ON -DUTRACE_SUPPORT=ON \
      -DCMAKE_INSTALL_RPATH='$ORIGIN/../lib' -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
      -DCMAKE_C_FLAGS="-include $work/strlcpy.h -I$staging/include -Wno-error=format-overflow -Wno-error=maybe-uninitialized -Wno-error=format-truncation -Wno-error=parentheses" \
      -DCMAKE_EXE_LINKER_FLAGS="-L$staging/lib" -DCMAKE_SHARED_LINKER_FLAGS="-L$staging/lib" \
      >"$work/procd.log" 2>&1 &&
    cmake --build . -j "$jobs" >>"$work/procd.log" 2>&1 &&
    cmake --install . >>"$work/procd.log" 2>&1
) || { tail -30 "$work/procd.log" >&2; exit 1; }

cp -a "$work/base-files" "$staging/root"
ln -s opkg-cl "$staging/bin/opkg" # its name on a router
for prog in bin/uci bin/jshn bin/ubus sbin/ubusd sbin/logd sbin/logread sbin/validate_data bin/opkg bin/apk \
  sbin/procd sbin/init sbin/ujail lib/libudebug.so; do
  [ -x "$staging/$prog" ] || { log "missing $prog after the build"; exit 1; }
done

rm -rf "$work"
touch "$staging/.complete"
mv "$staging" "$prefix"
log "ready after $((SECONDS - started)) s"
echo "$prefix"
