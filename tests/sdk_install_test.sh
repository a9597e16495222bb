#!/usr/bin/env bash
# What OpenWrt's SDK does with the package's CMake build, on the build
# machine's own compiler: cmake.mk configures with its options and the
# Makefile's CMAKE_OPTIONS, compiles, then runs the install target with
# DESTDIR=$(PKG_INSTALL_DIR), and Package/openwrt-agent/install copies files
# from there (or from $(CMAKE_BINARY_DIR)) into the package. The test checks
# that every file the recipe takes from the build is there after the install,
# and that the install puts nothing there that the package leaves behind. It
# proves the install rules and the recipe, not the cross build.
#
#   tests/sdk_install_test.sh [BUILD_DIR]    default build/sdk-check
#
# Takes a few minutes on two cores (AGENT_JOBS, default 2).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
makefile="$here/packaging/openwrt/openwrt-agent/Makefile"
build="${1:-$here/build/sdk-check}"
jobs="${AGENT_JOBS:-2}"
dest="$build/ipkg-install"
mkdir -p "$build"
logs="$build/sdk-check"

fail() { echo "sdk_install_test: FAIL: $*" >&2; exit 1; }
say() { echo "sdk_install_test: $*"; }

# The Makefile's CMAKE_OPTIONS: the -D words of its `CMAKE_OPTIONS +=` lines
# and their continuations.
mapfile -t package_options < <(awk '
  /^CMAKE_OPTIONS[[:space:]]*\+?=/ { on = 1; sub(/^CMAKE_OPTIONS[[:space:]]*\+?=/, "") }
  on { cont = /\\[[:space:]]*$/; sub(/\\[[:space:]]*$/, "")
       for (i = 1; i <= NF; i++) print $i
       if (!cont) on = 0 }' "$makefile")
((${#package_options[@]})) || fail "no CMAKE_OPTIONS in $makefile"
for o in "${package_options[@]}"; do
  [[ "$o" == -D* ]] || fail "unexpected word in CMAKE_OPTIONS: $o"
done

# cmake.mk's own options that mean something without a cross toolchain.
sdk_options=(
  --no-warn-unused-cli
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG
  -DCMAKE_STRIP=:
  -DCMAKE_INSTALL_PREFIX=/usr
  -DCMAKE_SKIP_RPATH=TRUE
  -DCMAKE_EXPORT_PACKAGE_REGISTRY=FALSE
  -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=TRUE
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=FALSE
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=TRUE
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=FALSE
  -DCMAKE_FIND_PACKAGE_NO_SYSTEM_PACKAGE_REGISTRY=TRUE
  -DBUILD_TESTING=OFF
)

say "configure: ${package_options[*]}"
cmake -S "$here" -B "$build" -G Ninja "${sdk_options[@]}" "${package_options[@]}" >"$logs.configure.log" 2>&1 ||
  { tail -20 "$logs.configure.log" >&2; fail "configure"; }
# cmake.mk's Build/Compile (ninja, all targets), then Build/Install.
ninja -C "$build" -j "$jobs" >"$logs.build.log" 2>&1 || { tail -30 "$logs.build.log" >&2; fail "build"; }
rm -rf "$dest"
DESTDIR="$dest" ninja -C "$build" install >"$logs.install.log" 2>&1 ||
  { cat "$logs.install.log" >&2; fail "the install target (what cmake.mk runs after compiling)"; }

# What Package/openwrt-agent/install takes from the build: the paths after
# $(PKG_INSTALL_DIR)/ and $(CMAKE_BINARY_DIR)/ in its recipe.
recipe="$(sed -n '/^define Package\/openwrt-agent\/install/,/^endef/p' "$makefile")"
[ -n "$recipe" ] || fail "no Package/openwrt-agent/install recipe"
mapfile -t from_install < <(grep -o '\$(PKG_INSTALL_DIR)/[^[:space:]]*' <<<"$recipe" | sed 's|^\$(PKG_INSTALL_DIR)/||' | sort -u)
mapfile -t from_build < <(grep -o '\$(CMAKE_BINARY_DIR)/[^[:space:]]*' <<<"$recipe" | sed 's|^\$(CMAKE_BINARY_DIR)/||' | sort -u)
((${#from_install[@]} + ${#from_build[@]})) || fail "the recipe takes nothing from the build"

for f in "${from_install[@]}"; do
  [ -f "$dest/$f" ] || fail "the recipe takes \$(PKG_INSTALL_DIR)/$f, which the install did not make"
  say "ok: \$(PKG_INSTALL_DIR)/$f"
done
for f in "${from_build[@]}"; do
  [ -f "$build/$f" ] || fail "the recipe takes \$(CMAKE_BINARY_DIR)/$f, which the build did not make"
  say "ok: \$(CMAKE_BINARY_DIR)/$f"
done

# Everything the install made is taken by the package (nothing is built and
# installed only to be left out), and the executable lands where the init
# script runs it.
installed="$(cd "$dest" && find . -type f -printf '%P\n' | sort)"
taken="$(printf '%s\n' "${from_install[@]}" | sort)"
[ "$installed" = "$taken" ] ||
  fail "installed files and the files the recipe takes differ:
$(diff <(echo "$taken") <(echo "$installed") || true)"
[ -x "$dest/usr/sbin/openwrt-agent" ] || fail "no executable /usr/sbin/openwrt-agent in the install tree"
grep -q '/usr/sbin/openwrt-agent' "$here/packaging/openwrt/openwrt-agent/files/openwrt-agent.init" ||
  fail "the init script does not run /usr/sbin/openwrt-agent"
"$dest/usr/sbin/openwrt-agent" -h >/dev/null 2>&1 || fail "the installed executable does not run (-h)"

# The package's whole tree, as the recipe makes it, with OpenWrt's install
# commands (include/package.mk: INSTALL_BIN 0755, INSTALL_CONF 0600,
# INSTALL_DATA 0644): the same paths and modes as the release packages of
# scripts/package.sh, which tests/package_test.sh checks on the installed root.
stub="$build/sdk-stub"
rm -rf "$stub" "$build/package-root"
mkdir -p "$stub/include"
: >"$stub/rules.mk"
: >"$stub/include/cmake.mk"
cat >"$stub/include/package.mk" <<STUB
PKG_BUILD_DIR:=$build
PKG_INSTALL_DIR:=$dest
CMAKE_BINARY_DIR:=$build
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
define BuildPackage
\$(eval \$(Package/\$(1)))
package-root:
	\$(call Package/\$(1)/install,$build/package-root)
endef
STUB
make -s -C "$(dirname "$makefile")" TOPDIR="$stub" INCLUDE_DIR="$stub/include" package-root >"$logs.recipe.log" 2>&1 ||
  { cat "$logs.recipe.log" >&2; fail "the install recipe"; }
tree="$(cd "$build/package-root" && find . -type f -printf '/%P %m\n' | LC_ALL=C sort)"
want="/etc/capabilities/openwrt-agent.json 644
/etc/config/openwrt-agent 600
/etc/init.d/openwrt-agent 755
/lib/upgrade/keep.d/openwrt-agent 644
/usr/sbin/openwrt-agent 755
/usr/share/acl.d/openwrt-agent.json 644"
[ "$tree" = "$want" ] || fail "the package's files differ from the release packages':
$(diff <(echo "$want") <(echo "$tree") || true)"
say "ok: the recipe makes the release packages' files and modes"
say "PASS: the install target installs ${installed//$'\n'/ }, which the package takes"
