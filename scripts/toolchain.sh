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
#
# The last line printed is the installation prefix. The cache
# ($AGENT_TOOLCHAIN_CACHE, default /var/cache/openwrt-agent) holds one prefix
# per set of inputs, named by a hash of the versions of every Debian package the
# build reads and of the compiler's recipe (`recipe` below: raise it when the
# binutils, musl or GCC steps change), and a link named after the triple that
# points at the newest complete one. A second run with the same inputs only
# checks the stamps. A prefix is built under a temporary name, step by step (an
# interrupted build resumes after its last finished step), and renamed when
# complete. The target libraries have a recipe of their own (`libs_recipe`,
# recorded in libs/<arch>/.recipe): raising it rebuilds them in an existing
# prefix, beside it and swapped in when done, without rebuilding the compiler.
#
# What is built, in order (the libraries with -Os -ffunction-sections
# -fdata-sections and without PIE, so that the agent's --gc-sections link keeps
# only what it uses):
#   1. musl (Debian's source package) with Debian's cross compiler and
#      -msoft-float, into <prefix>/<triple>/sysroot (big-endian into its
#      lib/eb), beside Linux's user-space API headers from linux-libc-dev;
#   2. GCC 12 (the gcc-12-source package), C and C++ only, --with-float=soft
#      --with-arch=mips32r2: the compiler and its target libraries libgcc,
#      libgcc_eh, libatomic and libstdc++, soft-float. The assembler and the
#      linker are Debian's binutils for the target, linked into the prefix
#      under the musl triple's names;
#   3. with that compiler, into <prefix>/libs/<arch>: OpenSSL (Debian's source
#      package at the installed libssl-dev's version, cut down to what a TLS
#      1.2/1.3 client with certificate and host name verification needs), RE2
#      (Debian's source package, with scripts/patches/re2-*.patch) and
#      GoogleTest (/usr/src/googletest). Boost is
#      header-only for the agent (it compiles Boost.URL itself), so the
#      libraries' include directory links the host's Boost headers.
set -euo pipefail
recipe=1
libs_recipe=2
patches="$(cd "$(dirname "$0")" && pwd)/patches"
cache="${AGENT_TOOLCHAIN_CACHE:-/var/cache/openwrt-agent}"
jobs="${AGENT_TOOLCHAIN_JOBS:-$(nproc)}"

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
  *) echo "usage: $0 mips|x86_64" >&2; exit 2 ;;
esac

log() { echo "toolchain: $*" >&2; }

# --- the cache key -----------------------------------------------------------
key_packages=(gcc-12-source libssl-dev libre2-dev googletest libboost1.81-dev)
for t in "${debian_triples[@]}"; do key_packages+=("binutils-$t" "gcc-12-$t"); done
if [ "$arch" = x86_64 ]; then key_packages+=(binutils gcc-12); fi
versions="$(dpkg-query -W -f='${Package}=${Version}\n' "${key_packages[@]}")"
musl_version="$(apt-cache showsrc musl 2>/dev/null | awk '/^Version:/ {print $2; exit}')"
re2_version="$(dpkg-query -W -f='${source:Version}' libre2-dev)"
openssl_version="$(dpkg-query -W -f='${source:Version}' libssl-dev)"
if [ -z "$musl_version" ]; then
  echo "toolchain: no musl source package known to apt: run scripts/setup.sh with --mipsel, --mips or --musl (it adds the deb-src entries)" >&2
  exit 1
fi
key="$(printf '%s\nmusl=%s\nrecipe=%s\n' "$versions" "$musl_version" "$recipe" | sha256sum | cut -c1-12)"
prefix="$cache/$triple-$key"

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
      echo "toolchain: could not fetch the source of $pkg $version" >&2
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
    local host_cc=gcc host_cxx=g++
    if command -v ccache >/dev/null; then host_cc="ccache gcc" host_cxx="ccache g++"; fi
    export PATH="$staging/bin:$PATH"
    CC="$host_cc" CXX="$host_cxx" CFLAGS="-O2 -g0" CXXFLAGS="-O2 -g0" \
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
  for p in "$patches"/re2-*.patch; do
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
  if [ "$(cat "$final/.recipe" 2>/dev/null)" = "$libs_recipe" ]; then return 0; fi
  libs_out="$final.new"
  mkdir -p "$libs_out" "$work"
  step "$libs_out" "openssl-$a" openssl_build "$a"
  step "$libs_out" "re2-$a" re2_build "$a"
  step "$libs_out" "googletest-$a" gtest_build "$a"
  step "$libs_out" "boost-$a" boost_headers "$a"
  rm -f "$libs_out"/.step-*
  echo "$libs_recipe" >"$libs_out/.recipe"
  rm -rf "$final"
  mv "$libs_out" "$final"
}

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
step "$staging" gcc gcc_build
for a in "${lib_arches[@]}"; do libs "$a"; done

rm -rf "$work" "$staging"/.step-*
printf '%s\n' "$versions" "musl=$musl_version" "recipe=$recipe" >"$staging/.complete"
rm -rf "$prefix"
mv "$staging" "$prefix"
ln -sfn "$(basename "$prefix")" "$cache/$triple"
log "ready after $((SECONDS - started)) s"
echo "$prefix"
