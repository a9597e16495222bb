#!/usr/bin/env bash
# Builds the soft-float musl toolchains and target libraries of the static
# executables, from Debian's archive only (binary packages and source
# packages), into a cache outside the work tree:
#
#   scripts/toolchain.sh mips      MIPS32r2 soft-float cross compiler for musl,
#                                  little-endian (mipsel-linux-musl) with a
#                                  big-endian multilib (-EB; mips-linux-musl-gcc
#                                  is a wrapper that adds it), and the target
#                                  libraries for both byte orders
#   scripts/toolchain.sh x86_64    x86_64-linux-musl compiler and libraries
#   scripts/toolchain.sh --check ARCH
#                                  only resolves the source versions that the
#                                  build would fetch, and fails if the archive
#                                  lacks one
#
# The last line printed is the installation prefix. The cache
# ($AGENT_TOOLCHAIN_CACHE, default /var/cache/openwrt-agent) holds one prefix
# per compiler, named by a hash of what the compiler is built from (the
# versions of the Debian packages it reads, musl's source version, our own
# files among them and the compiler's recipe, `recipe` below: raise it when the
# binutils, musl or GCC steps change), and a link named after the triple that
# points at the newest complete one. A second run with the same inputs only
# checks the stamps. A prefix is built under a temporary name, step by step (an
# interrupted build resumes after its last finished step), and renamed when
# complete. The target libraries have a key of their own, recorded in
# libs/<arch>/.recipe: the source versions of OpenSSL and RE2, the GoogleTest
# and Boost packages, the RE2 patch and `libs_recipe`. When it changes (a new
# OpenSSL in the archive, say) they are rebuilt in the existing prefix, beside
# the old ones and swapped in when done, without rebuilding the compiler.
#
# Every source is the newest of its series that the archive offers when the
# build runs (see `series`), never the version of an installed binary package:
# the archive drops superseded versions. All of them are resolved and fetched
# before the first long step, so a missing one fails the build at once.
#
# What is built, in order (the libraries with -Os -ffunction-sections
# -fdata-sections and without PIE, so that the agent's --gc-sections link keeps
# only what it uses):
#   1. musl (Debian's source package) with Debian's cross compiler and
#      -msoft-float, into <prefix>/<triple>/sysroot (big-endian into its
#      lib/eb), beside Linux's user-space API headers from linux-libc-dev;
#   2. MIPS: GCC 12 (the gcc-12-source package), C and C++ only,
#      --with-float=soft --with-arch=mips32r2: the compiler and its target
#      libraries libgcc, libgcc_eh, libatomic and libstdc++, soft-float. The
#      assembler and the linker are Debian's binutils for the target, linked
#      into the prefix under the musl triple's names.
#      x86_64: Debian's own GCC 12 with drivers and a specs file for the musl
#      sysroot, and libstdc++ from gcc-12-source built against musl (see
#      host_gcc below): minutes instead of half an hour;
#   3. with that compiler, into <prefix>/libs/<arch>: OpenSSL (Debian's source
#      package, cut down to what a TLS 1.2/1.3 client with certificate and host
#      name verification needs), RE2 (Debian's source package, with
#      scripts/toolchain/re2-*.patch) and
#      GoogleTest (/usr/src/googletest). Boost is
#      header-only for the agent (it compiles Boost.URL itself), so the
#      libraries' include directory links the host's Boost headers.
set -euo pipefail
recipe=1
host_recipe=1 # the x86_64 compiler's own steps (host_gcc, libstdcxx_build)
libs_recipe=2
support="$(cd "$(dirname "$0")" && pwd)/toolchain"
cache="${AGENT_TOOLCHAIN_CACHE:-/var/cache/openwrt-agent}"
jobs="${AGENT_TOOLCHAIN_JOBS:-$(nproc)}"

mode=build
if [ "${1:-}" = --check ]; then mode=check; shift; fi
arch="${1:-}"
case "$arch" in
  mips)
    triple=mipsel-linux-musl
    debian_triples=(mipsel-linux-gnu mips-linux-gnu)
    lib_arches=(mipsel mips)
    ;;
  x86_64)
    triple=x86_64-linux-musl
    debian_triples=()
    lib_arches=(x86_64)
    ;;
  *) echo "usage: $0 [--check] mips|x86_64" >&2; exit 2 ;;
esac

log() { echo "toolchain: $*" >&2; }

# --- source versions ------------------------------------------------------------
# The sources of musl, OpenSSL and RE2 are the newest versions of their series
# that the archive offers now (apt-cache showsrc), never the version of an
# installed binary package: security updates replace versions in the archive,
# and an old one cannot be fetched any more. The static executables do not link
# the host's OpenSSL or RE2, so the host's packages are no constraint. The series
# are the ones the options and patches below are written for.
# offered_sources PACKAGE: every version of PACKAGE's source in the archive, a
# line each (only PACKAGE's own stanzas: showsrc also answers for binaries).
offered_sources() {
  apt-cache showsrc "$1" 2>/dev/null |
    awk -v p="$1" '/^Package: / { ok = ($2 == p) } ok && /^Version: / { print $2 }' | sort -u
}
# newest_in SERIES: of the versions on stdin, the newest whose upstream version
# starts with SERIES, or nothing.
newest_in() {
  local best="" v
  while read -r v; do
    case "$v" in "$1"* | [0-9]*:"$1"*) ;; *) continue ;; esac
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
  done
  echo "$best"
}
declare -A series=([musl]=1.2. [openssl]=3.0. [re2]=20220601)
declare -A source_version
for pkg in musl openssl re2; do
  offered="$(offered_sources "$pkg")"
  source_version[$pkg]="$(newest_in "${series[$pkg]}" <<<"$offered")"
  if [ -z "${source_version[$pkg]}" ]; then
    offered="$(paste -sd' ' <<<"$offered")"
    echo "toolchain: no source of $pkg ${series[$pkg]}* in the archive (offered: ${offered:-none; scripts/setup.sh --sources adds the deb-src entries})" >&2
    exit 1
  fi
done
musl_version="${source_version[musl]}"
openssl_version="${source_version[openssl]}"
re2_version="${source_version[re2]}"

if [ "$mode" = check ]; then
  echo "toolchain $arch: musl $musl_version, openssl $openssl_version, re2 $re2_version"
  exit 0
fi

# --- the cache keys -----------------------------------------------------------
# The compiler's key: what the compiler and its C library are built from (GCC's
# source, the binutils it links to, the cross compilers that build musl, musl's
# source) and the compiler's recipe. The target libraries' key, kept in
# libs/<arch>/.recipe: the sources they are built from and their own recipe, so
# that a new OpenSSL rebuilds them without rebuilding the compiler.
key_packages=(gcc-12-source)
for t in "${debian_triples[@]}"; do key_packages+=("binutils-$t" "gcc-12-$t"); done
if [ "$arch" = x86_64 ]; then key_packages+=(binutils gcc-12 g++-12 libgcc-12-dev); fi
versions="$(dpkg-query -W -f='${Package}=${Version}\n' "${key_packages[@]}")"
# The files of our own that the compiler and the libraries are made with.
compiler_files="$(cd "$support" && sha256sum musl-unwind.c)"
libs_files="$(cd "$support" && sha256sum re2-*.patch)"
key_input="$(printf '%s\nmusl=%s\nrecipe=%s\n' "$versions" "$musl_version" "$recipe")"
if [ "$arch" = x86_64 ]; then key_input+=$'\n'"host-recipe=$host_recipe"$'\n'"$compiler_files"; fi
key="$(printf '%s\n' "$key_input" | sha256sum | cut -c1-12)"
prefix="$cache/$triple-$key"
libs_key="$(printf 'recipe=%s\nopenssl=%s\nre2=%s\n%s\n%s\n' "$libs_recipe" "$openssl_version" "$re2_version" \
  "$(dpkg-query -W -f='${Package}=${Version}\n' googletest libboost1.81-dev)" "$libs_files")"


# Linux's user-space API headers (Asio reads <linux/version.h>) from Debian's
# linux-libc-dev packages: they do not depend on the C library, so the musl
# sysroot takes them as they are. Cheap and idempotent, so it also completes a
# toolchain built before this step existed.
kernel_headers() { # SYSROOT
  local inc="$1/usr/include" d src
  for d in linux asm asm-generic mtd; do
    [ -e "$inc/$d" ] && continue
    case "$arch/$d" in
      mips/*) src="/usr/mipsel-linux-gnu/include/$d" ;;
      x86_64/asm) src=/usr/include/x86_64-linux-gnu/asm ;;
      x86_64/*) src="/usr/include/$d" ;;
    esac
    cp -a "$src" "$inc/"
  done
}

# One build of a triple at a time: a second caller (scripts/test.sh builds the
# toolchains in the background while its first stages run, and its static
# stages ask for them again) waits here and then finds the work done.
mkdir -p "$cache"
exec 9>"$cache/.lock-$triple"
if ! flock -n 9; then
  log "waiting for another build of $triple to finish"
  flock 9
fi

complete=false
if [ -f "$prefix/.complete" ]; then
  complete=true
  staging="$prefix"
else
  staging="$prefix.tmp"
fi
work="$cache/work-$triple-$key"
sysroot="$staging/$triple/sysroot"
started=$SECONDS

# step DIR NAME COMMAND...: runs a step once; its stamp in DIR lets an
# interrupted build resume after the last finished step.
step() {
  local dir="$1" name="$2"
  shift 2
  if [ -f "$dir/.step-$name" ]; then return 0; fi
  log "$name ($((SECONDS - started)) s)"
  "$@"
  touch "$dir/.step-$name"
}

# The unpacked source of a Debian source package, fetched once into the cache.
# When the archive lacks the .dsc of the exact version (it happened to the
# newest openssl), the version's upstream tarball, which apt did fetch, serves.
fetch_source() { # package version -> directory on stdout
  local pkg="$1" version="$2" dir="$cache/src/$1-$2"
  if [ ! -f "$dir/.fetched" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/dl"
    (cd "$dir/dl" && apt-get source -q --download-only -o APT::Sandbox::User=root "$pkg=$version" >/dev/null 2>&1) || true
    local dsc orig
    dsc="$(find "$dir/dl" -name '*.dsc' | head -1)"
    orig="$(find "$dir/dl" -name '*.orig.tar.*' ! -name '*.asc' | head -1)"
    if [ -n "$dsc" ]; then
      (cd "$dir" && dpkg-source -x "$dsc" src >/dev/null)
    elif [ -n "$orig" ]; then
      log "no .dsc for $pkg $version in the archive: using its upstream tarball"
      mkdir -p "$dir/src"
      tar -C "$dir/src" --strip-components=1 -xf "$orig"
    else
      echo "toolchain: could not fetch the source of $pkg $version (the archive offers: $(offered_sources "$pkg" | paste -sd" "))" >&2
      exit 1
    fi
    rm -rf "$dir/dl"
    touch "$dir/.fetched"
  fi
  echo "$dir/src"
}

lib_flags="-Os -g0 -ffunction-sections -fdata-sections -fno-pie"

# --- 1. binutils ---------------------------------------------------------------
binutils() {
  mkdir -p "$staging/bin" "$staging/$triple/bin"
  local tool src
  for tool in addr2line ar as c++filt elfedit gprof ld ld.bfd nm objcopy objdump ranlib readelf size strings strip; do
    src="/usr/bin/${debian_triples[0]:-x86_64-linux-gnu}-$tool"
    [ -x "$src" ] || continue
    ln -sfn "$src" "$staging/bin/$triple-$tool"
    ln -sfn "$src" "$staging/$triple/bin/$tool"
    if [ "$arch" = mips ]; then
      ln -sfn "/usr/bin/mips-linux-gnu-$tool" "$staging/bin/mips-linux-musl-$tool"
    fi
  done
  if [ "$arch" = mips ]; then
    # The big-endian compiler is the little-endian one with -EB, which picks
    # the big-endian multilib (libraries and C library) as well.
    local t
    for t in gcc g++ cpp c++; do
      printf '#!/bin/sh\nexec "$(dirname "$0")/mipsel-linux-musl-%s" -EB "$@"\n' "$t" >"$staging/bin/mips-linux-musl-$t"
      chmod +x "$staging/bin/mips-linux-musl-$t"
    done
  fi
}

# --- 2. musl -----------------------------------------------------------------
build_musl() { # compiler-prefix musl-target cflags libdir
  local cross="$1" target="$2" cflags="$3" libdir="$4" dir="$work/musl-$2"
  rm -rf "$dir"
  cp -a "$(fetch_source musl "$musl_version")" "$dir"
  (
    cd "$dir"
    CC="${cross}gcc" CFLAGS="$cflags -fno-pie" CROSS_COMPILE="$cross" \
      ./configure --target="$target" --prefix=/usr --libdir="/usr/lib$libdir" --disable-shared >/dev/null
    make -s -j"$jobs" >"$work/musl-$target.log" 2>&1 || { tail -20 "$work/musl-$target.log" >&2; exit 1; }
    make -s install-libs install-headers DESTDIR="$sysroot" >/dev/null
  )
}
musl() {
  if [ "$arch" = mips ]; then
    build_musl mipsel-linux-gnu- mipsel-linux-musl "-msoft-float -march=mips32r2" ""
    build_musl mips-linux-gnu- mips-linux-musl "-msoft-float -march=mips32r2" "/eb"
  else
    build_musl x86_64-linux-gnu- x86_64-linux-musl "" ""
  fi
}

# --- 3. GCC ------------------------------------------------------------------
gcc_build() {
  local src="$work/gcc-12.2.0"
  rm -rf "$src" "$work/gcc-build"
  tar -C "$work" -xf /usr/src/gcc-12/gcc-12.*-dfsg.tar.xz
  # Debian's tarball leaves out the GFDL manuals; Debian's own patch makes the
  # build stop regenerating the target-hook manual from them.
  patch -s -d "$src" -p2 </usr/src/gcc-12/debian/patches/gcc-gfdl-build.diff
  local target_options
  if [ "$arch" = mips ]; then
    # One compiler for both byte orders: the compiler proper serves either
    # (-EB / -EL), so only the target libraries are built twice, as a
    # big-endian multilib whose C library is in the sysroot's lib/eb.
    cat >"$src/gcc/config/mips/t-agent-eb" <<'EOF'
MULTILIB_OPTIONS = EB
MULTILIB_DIRNAMES = eb
MULTILIB_OSDIRNAMES = eb
EOF
    sed -i 's|^mips\*-\*-linux\*)\t*# Linux MIPS, either endian.|&\n\ttmake_file="${tmake_file} mips/t-agent-eb"|' "$src/gcc/config.gcc"
    grep -q t-agent-eb "$src/gcc/config.gcc" || { echo "toolchain: could not add the big-endian multilib" >&2; exit 1; }
    target_options=(--with-float=soft --with-arch=mips32r2 --with-abi=32 --enable-multilib)
  else
    target_options=(--disable-multilib)
  fi
  mkdir -p "$work/gcc-build"
  (
    cd "$work/gcc-build"
    # No ccache: the compiler is built once per set of sources, so a cold
    # cache would only add its own work to every file.
    export PATH="$staging/bin:$PATH"
    CC=gcc CXX=g++ CFLAGS="-O2 -g0" CXXFLAGS="-O2 -g0" \
    CFLAGS_FOR_TARGET="-Os -g0 -ffunction-sections -fdata-sections" \
    CXXFLAGS_FOR_TARGET="-Os -g0 -ffunction-sections -fdata-sections" \
      "$src/configure" --target="$triple" --prefix="$staging" \
        --with-sysroot="$sysroot" --with-build-sysroot="$sysroot" \
        --enable-languages=c,c++ "${target_options[@]}" \
        --disable-shared --enable-static --disable-nls --disable-bootstrap --disable-werror \
        --disable-lto --disable-plugin --without-isl --without-zstd --disable-libcc1 \
        --disable-libsanitizer --disable-libquadmath --disable-libgomp --disable-libssp \
        --disable-libitm --disable-libvtv --disable-libstdcxx-pch --disable-gcov \
        --disable-fixed-point --disable-decimal-float --enable-threads=posix --enable-tls \
        --enable-__cxa_atexit --disable-gnu-indirect-function \
        --enable-cxx-flags="-ffunction-sections -fdata-sections" \
        >"$work/gcc-configure.log" 2>&1 || { tail -20 "$work/gcc-configure.log" >&2; exit 1; }
    make -j"$jobs" >"$work/gcc-build.log" 2>&1 || { tail -40 "$work/gcc-build.log" >&2; exit 1; }
    make install >"$work/gcc-install.log" 2>&1 || { tail -20 "$work/gcc-install.log" >&2; exit 1; }
  )
  rm -rf "$src" "$work/gcc-build"
}

# --- 3'. x86_64: Debian's own GCC 12 for musl -----------------------------------
# For x86_64 the compiler proper needs no build: it is the machine's GCC 12
# (gcc-12 and g++-12, the release that gcc-12-source holds), which generates the
# same code whatever the C library. What makes it a musl compiler is around it:
#   - drivers in <prefix>/bin that add -mmusl, the musl sysroot, no PIE, and
#     a specs file that takes the start files and the C library from the
#     sysroot and nothing from the machine's glibc;
#   - libstdc++ built from gcc-12-source against musl, into the sysroot;
#   - libgcc and the start files crtbegin/crtend are Debian's (they do not
#     depend on the C library), except that the unwinder in libgcc_eh gets
#     what it would find in glibc and musl lacks (toolchain/musl-unwind.c).
# This takes minutes where building GCC took half an hour.
host_gcc() {
  local gcclib="$staging/lib/gcc/$triple" hostlib=/usr/lib/gcc/x86_64-linux-gnu/12 f t
  mkdir -p "$gcclib" "$staging/bin"
  for f in crtbegin.o crtbeginS.o crtbeginT.o crtend.o crtendS.o libgcc.a libgcc_eh.a; do
    cp "$hostlib/$f" "$gcclib/"
  done
  # Every path through the environment, so that the prefix can be renamed.
  cat >"$gcclib/musl.specs" <<'EOF'
*startfile:
%{!shared:%{static-pie:%:getenv(AGENT_MUSL_ROOT /x86_64-linux-musl/sysroot/usr/lib/rcrt1.o);:%{pie:%:getenv(AGENT_MUSL_ROOT /x86_64-linux-musl/sysroot/usr/lib/Scrt1.o);:%:getenv(AGENT_MUSL_ROOT /x86_64-linux-musl/sysroot/usr/lib/crt1.o)}}} %:getenv(AGENT_MUSL_ROOT /x86_64-linux-musl/sysroot/usr/lib/crti.o) %{static:%:getenv(AGENT_MUSL_ROOT /lib/gcc/x86_64-linux-musl/crtbeginT.o);:%{shared|pie|static-pie:%:getenv(AGENT_MUSL_ROOT /lib/gcc/x86_64-linux-musl/crtbeginS.o);:%:getenv(AGENT_MUSL_ROOT /lib/gcc/x86_64-linux-musl/crtbegin.o)}}

*endfile:
%{static:%:getenv(AGENT_MUSL_ROOT /lib/gcc/x86_64-linux-musl/crtend.o);:%{shared|pie|static-pie:%:getenv(AGENT_MUSL_ROOT /lib/gcc/x86_64-linux-musl/crtendS.o);:%:getenv(AGENT_MUSL_ROOT /lib/gcc/x86_64-linux-musl/crtend.o)}} %:getenv(AGENT_MUSL_ROOT /x86_64-linux-musl/sysroot/usr/lib/crtn.o)

*link_libgcc:
-L%:getenv(AGENT_MUSL_ROOT /x86_64-linux-musl/sysroot/usr/lib) -L%:getenv(AGENT_MUSL_ROOT /lib/gcc/x86_64-linux-musl)

*libgcc:
-lgcc -lgcc_eh

EOF
  # The drivers. The C++ one puts the sysroot's libstdc++ headers in place of
  # the machine's (GCC does not look for those under the sysroot).
  local common='root="$(cd "$(dirname "$0")/.." && pwd)"
unset LIBRARY_PATH COMPILER_PATH GCC_EXEC_PREFIX CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH
export AGENT_MUSL_ROOT="$root"
s="$root/x86_64-linux-musl/sysroot"'
  for t in gcc cc; do
    printf '#!/bin/sh\n# Debian'"'"'s GCC 12 for the musl sysroot beside it (scripts/toolchain.sh).\n%s\nexec /usr/bin/x86_64-linux-gnu-gcc-12 -specs="$root/lib/gcc/x86_64-linux-musl/musl.specs" --sysroot="$s" -mmusl -fno-pie -no-pie "$@"\n' \
      "$common" >"$staging/bin/$triple-$t"
  done
  for t in g++ c++; do
    printf '#!/bin/sh\n# Debian'"'"'s G++ 12 for the musl sysroot beside it (scripts/toolchain.sh).\n%s\nexec /usr/bin/x86_64-linux-gnu-g++-12 -specs="$root/lib/gcc/x86_64-linux-musl/musl.specs" --sysroot="$s" -mmusl -fno-pie -no-pie -nostdinc++ -isystem "$s/usr/include/c++/12" -isystem "$s/usr/include/c++/12/x86_64-linux-musl" -isystem "$s/usr/include/c++/12/backward" "$@"\n' \
      "$common" >"$staging/bin/$triple-$t"
  done
  chmod +x "$staging/bin/$triple-"{gcc,cc,g++,c++}
  "$staging/bin/$triple-gcc" -Os -g0 -Wall -Wextra -Werror -ffunction-sections -fdata-sections \
    -c "$support/musl-unwind.c" -o "$work/musl-unwind.o"
  "$staging/bin/$triple-ar" rs "$gcclib/libgcc_eh.a" "$work/musl-unwind.o" 2>/dev/null
}

libstdcxx_build() {
  local src="$work/gcc-12.2.0" build="$work/libstdc++" flags="-Os -g0 -ffunction-sections -fdata-sections"
  rm -rf "$src" "$build"
  # libstdc++ and what its configure and build read from beside it.
  tar -C "$work" -xf /usr/src/gcc-12/gcc-12.*-dfsg.tar.xz \
    gcc-12.2.0/libstdc++-v3 gcc-12.2.0/libgcc gcc-12.2.0/include gcc-12.2.0/config \
    gcc-12.2.0/libbacktrace gcc-12.2.0/libiberty gcc-12.2.0/gcc/BASE-VER gcc-12.2.0/gcc/DATESTAMP gcc-12.2.0/gcc/DEV-PHASE \
    gcc-12.2.0/config.guess gcc-12.2.0/config.sub gcc-12.2.0/config-ml.in gcc-12.2.0/install-sh \
    gcc-12.2.0/missing gcc-12.2.0/mkinstalldirs gcc-12.2.0/ltmain.sh gcc-12.2.0/depcomp \
    gcc-12.2.0/compile gcc-12.2.0/move-if-change gcc-12.2.0/test-driver
  # Inside GCC's tree libgcc's build would provide the threads header that
  # libstdc++'s configure looks for; POSIX threads, as GCC configures for Linux.
  mkdir -p "$build/libstdc++-v3" "$build/libgcc"
  cp "$src/libgcc/gthr-posix.h" "$build/libgcc/gthr-default.h"
  # As in GCC's own tree, the C driver compiles libstdc++ (without the C++
  # headers of any installed libstdc++): with the C++ driver every link test
  # of configure would fail for want of the libstdc++ it is configuring, and
  # configure would take the C library for one without openat, realpath,
  # dirent types or even atomic built-ins.
  (
    cd "$build/libstdc++-v3"
    CC="$staging/bin/$triple-gcc" CXX="$staging/bin/$triple-gcc -nostdinc++" CFLAGS="$flags" CXXFLAGS="$flags" \
      AR="$staging/bin/$triple-ar" RANLIB="$staging/bin/$triple-ranlib" NM="$staging/bin/$triple-nm" \
      "$src/libstdc++-v3/configure" --host="$triple" --build=x86_64-pc-linux-gnu --target="$triple" \
        --prefix=/usr --with-gxx-include-dir=/usr/include/c++/12 --disable-shared --enable-static \
        --disable-multilib --disable-nls --disable-libstdcxx-pch --disable-cet \
        --enable-cxx-flags="-ffunction-sections -fdata-sections" \
        >"$work/libstdc++-configure.log" 2>&1 || { tail -20 "$work/libstdc++-configure.log" >&2; exit 1; }
    local d
    for d in _GLIBCXX_HAS_GTHREADS _GLIBCXX_ATOMIC_BUILTINS _GLIBCXX_USE_LFS _GLIBCXX_HAVE_OPENAT; do
      grep -q "^#define $d 1" include/"$triple"/bits/c++config.h ||
        { echo "toolchain: libstdc++ was configured without $d (see $work/libstdc++-configure.log)" >&2; exit 1; }
    done
    make -j"$jobs" >"$work/libstdc++-build.log" 2>&1 || { tail -40 "$work/libstdc++-build.log" >&2; exit 1; }
    make install DESTDIR="$sysroot" >"$work/libstdc++-install.log" 2>&1 || { tail -20 "$work/libstdc++-install.log" >&2; exit 1; }
  )
  rm -f "$sysroot"/usr/lib/*.la "$sysroot"/usr/lib/*-gdb.py
  rm -rf "$src" "$build"
}

# --- 4. the agent's libraries -------------------------------------------------
# lib_compiler ARCH: the compiler of one library directory.
lib_compiler() {
  case "$1" in
    mipsel) echo "$staging/bin/mipsel-linux-musl" ;;
    mips) echo "$staging/bin/mips-linux-musl" ;;
    x86_64) echo "$staging/bin/x86_64-linux-musl" ;;
  esac
}

openssl_build() { # ARCH
  local a="$1" cc out="$libs_out" dir="$work/openssl-$1" target
  cc="$(lib_compiler "$a")"
  case "$a" in
    mipsel | mips) target="linux-mips32 -march=mips32r2" ;;
    x86_64) target=linux-x86_64 ;;
  esac
  rm -rf "$dir"
  cp -a "$(fetch_source openssl "$openssl_version")" "$dir"
  (
    cd "$dir"
    # What a TLS 1.2/1.3 client of one collector needs: AES-GCM and
    # ChaCha20-Poly1305, ECDHE on X25519 and the NIST curves, RSA and ECDSA
    # certificates with verification. Everything else is left out, the
    # secure heap too (a server's private keys are not kept here).
    # shellcheck disable=SC2086
    CC="$cc-gcc" AR="$cc-ar" RANLIB="$cc-ranlib" \
      ./Configure $target --prefix=/usr --libdir=lib --openssldir=/etc/ssl \
        no-shared no-module no-engine no-comp no-dtls no-srp no-psk no-ct no-ocsp no-cms no-ts \
        no-deprecated no-legacy no-des no-rc2 no-rc4 no-rc5 no-idea no-seed no-camellia no-aria \
        no-sm2 no-sm3 no-sm4 no-whirlpool no-md4 no-mdc2 no-rmd160 no-bf no-cast no-siphash \
        no-ui-console no-dso no-afalgeng no-async no-ssl3 no-tls1 no-tls1_1 no-srtp no-sctp \
        no-nextprotoneg no-cmp no-gost no-ssl-trace no-ec2m no-dsa no-rfc3779 no-blake2 \
        no-scrypt no-siv no-ocb no-autoload-config no-tests no-dh no-secure-memory \
        -DOPENSSL_SMALL_FOOTPRINT $lib_flags >"$work/openssl-$a.log" 2>&1 ||
      { tail -20 "$work/openssl-$a.log" >&2; exit 1; }
    make -j"$jobs" build_libs >>"$work/openssl-$a.log" 2>&1 || { tail -30 "$work/openssl-$a.log" >&2; exit 1; }
    make install_dev DESTDIR="$dir/install" >>"$work/openssl-$a.log" 2>&1
    mkdir -p "$out"
    cp -a "$dir/install/usr/include" "$dir/install/usr/lib" "$out/"
  )
  rm -rf "$dir"
}

# A CMake toolchain file for building the libraries with the new compiler.
cmake_toolchain() { # ARCH -> path
  local a="$1" file="$work/toolchain-$1.cmake" cc proc
  cc="$(lib_compiler "$a")"
  case "$a" in mipsel) proc=mipsel ;; mips) proc=mips ;; x86_64) proc=x86_64 ;; esac
  cat >"$file" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $proc)
set(CMAKE_C_COMPILER $cc-gcc)
set(CMAKE_CXX_COMPILER $cc-g++)
set(CMAKE_AR $cc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB $cc-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH $libs_out)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
EOF
  echo "$file"
}

cmake_lib() { # ARCH NAME SOURCE-DIR CMAKE-ARGS...
  local a="$1" name="$2" srcdir="$3" dir="$work/$2-$1"
  shift 3
  rm -rf "$dir"
  cmake -S "$srcdir" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(cmake_toolchain "$a")" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_FLAGS="$lib_flags" -DCMAKE_CXX_FLAGS="$lib_flags" \
    -DCMAKE_C_FLAGS_MINSIZEREL="-DNDEBUG" -DCMAKE_CXX_FLAGS_MINSIZEREL="-DNDEBUG" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_INSTALL_PREFIX="$libs_out" -DCMAKE_INSTALL_LIBDIR=lib "$@" \
    >"$work/$name-$a.log" 2>&1 || { tail -20 "$work/$name-$a.log" >&2; exit 1; }
  cmake --build "$dir" -j "$jobs" >>"$work/$name-$a.log" 2>&1 || { tail -30 "$work/$name-$a.log" >&2; exit 1; }
  cmake --install "$dir" >>"$work/$name-$a.log" 2>&1
  rm -rf "$dir"
}

re2_build() { # ARCH
  local src p
  src="$work/re2-src"
  rm -rf "$src"
  cp -a "$(fetch_source re2 "$re2_version")" "$src"
  for p in "$support"/re2-*.patch; do
    patch -s -d "$src" -p1 <"$p"
  done
  # Debian's tarball leaves out the generated tables; Debian's build makes
  # them again from the scripts beside them and the unicode-data package.
  if [ ! -f "$src/re2/unicode_groups.cc" ]; then
    (
      cd "$src"
      perl re2/make_perl_groups.pl >re2/perl_groups.cc
      /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
      /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
    )
  fi
  cmake_lib "$1" re2 "$src" -DRE2_BUILD_TESTING=OFF
  rm -rf "$src"
}

gtest_build() { # ARCH
  cmake_lib "$1" googletest /usr/src/googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

boost_headers() { # ARCH
  mkdir -p "$libs_out/include"
  ln -sfn /usr/include/boost "$libs_out/include/boost"
}

# The libraries of one architecture are built into libs/<arch>.new and take
# the place of libs/<arch> when all of them are done.
libs() { # ARCH
  local a="$1" final="$staging/libs/$1"
  if [ "$(cat "$final/.recipe" 2>/dev/null)" = "$libs_key" ]; then return 0; fi
  libs_out="$final.new"
  mkdir -p "$libs_out" "$work"
  step "$libs_out" "openssl-$a" openssl_build "$a"
  step "$libs_out" "re2-$a" re2_build "$a"
  step "$libs_out" "googletest-$a" gtest_build "$a"
  step "$libs_out" "boost-$a" boost_headers "$a"
  rm -f "$libs_out"/.step-*
  echo "$libs_key" >"$libs_out/.recipe"
  rm -rf "$final"
  mv "$libs_out" "$final"
}

# Every source the build still needs is fetched before any long step, so that a
# missing one stops the build at once, not after the compiler.
$complete || fetch_source musl "$musl_version" >/dev/null
for a in "${lib_arches[@]}"; do
  if [ "$(cat "$staging/libs/$a/.recipe" 2>/dev/null)" != "$libs_key" ]; then
    fetch_source openssl "$openssl_version" >/dev/null
    fetch_source re2 "$re2_version" >/dev/null
    break
  fi
done

if $complete; then
  kernel_headers "$sysroot"
  for a in "${lib_arches[@]}"; do libs "$a"; done
  rm -rf "$work"
  ln -sfn "$(basename "$prefix")" "$cache/$triple"
  echo "$prefix"
  exit 0
fi

mkdir -p "$staging" "$work"
step "$staging" binutils binutils
step "$staging" musl musl
step "$staging" kernel-headers kernel_headers "$sysroot"
if [ "$arch" = mips ]; then
  step "$staging" gcc gcc_build
else
  step "$staging" host-gcc host_gcc
  step "$staging" libstdc++ libstdcxx_build
fi
for a in "${lib_arches[@]}"; do libs "$a"; done

rm -rf "$work" "$staging"/.step-*
printf '%s\n' "$versions" "musl=$musl_version" "recipe=$recipe" >"$staging/.complete"
rm -rf "$prefix"
mv "$staging" "$prefix"
ln -sfn "$(basename "$prefix")" "$cache/$triple"
log "ready after $((SECONDS - started)) s"
echo "$prefix"
