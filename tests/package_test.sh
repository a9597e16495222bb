#!/usr/bin/env bash
# Installs the release packages of scripts/package.sh with OpenWrt's real
# package managers into a staged root: opkg (OpenWrt 23.05, 24.10) with the
# .ipk, apk 3 (25.12) with the .apk, for x86_64 and mipsel_24kc.
#
# The staged root holds OpenWrt's shell layer (/etc/rc.common,
# /lib/functions.sh, ... from scripts/openwrt-userland.sh), a static busybox
# as /bin/sh and its applets, and an OpenWrt /etc/passwd, /etc/group and
# /etc/shadow. opkg installs into it as OpenWrt's image build does: offline
# (--offline-root) with IPKG_INSTROOT set, and --force-postinstall so that the
# package scripts run; apk 3 runs the scripts chrooted into it, as on a
# router. A stand-in ca-bundle package satisfies the dependency.
#
# For each manager and architecture:
# - install: the files with their modes (the UCI file 0600), the init script
#   linked into /etc/rc.d by OpenWrt's default_postinst and the service off
#   (the shipped UCI `enabled '0'`), the service user and group of
#   Require-User in /etc/passwd and /etc/group;
# - upgrade to the next release (-r<N+1>, built here): a UCI file changed
#   with `uci` is kept as it is;
# - removal: the rc.d link is gone, and of the package nothing is left but the
#   changed UCI file (the user and group stay, as OpenWrt leaves them).
#
#   tests/package_test.sh            exit 0 pass, 1 fail, 77 skip (no userland)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
makefile="$here/packaging/openwrt/openwrt-agent/Makefile"
name=openwrt-agent

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
say() { echo "package_test: $*"; }

prefix="$("$here/scripts/openwrt-userland.sh")" || { say "SKIP: OpenWrt's userland could not be built"; exit 77; }
opkg="$prefix/bin/opkg"
apk="$prefix/bin/apk"
uci="$prefix/bin/uci"

# apk runs the scripts chrooted into the root, where only a static shell can
# run (Debian's busybox-static).
busybox="$(command -v busybox || true)"
[ -n "$busybox" ] || fail "no busybox (Debian's busybox-static)"
if readelf -l "$busybox" 2>/dev/null | grep -q 'INTERP'; then
  fail "$busybox is dynamically linked; the staged root needs Debian's busybox-static"
fi

work="$(mktemp -d)"
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

# The package's files; the ACL and capabilities files get a stand-in where the
# tree does not have them yet.
cp -a "$here/packaging/openwrt/openwrt-agent/files" "$work/files"
for f in acl.json capabilities.json; do
  [ -f "$work/files/$name.$f" ] || echo '{}' >"$work/files/$name.$f"
done

userid="$(sed -n 's/^[[:space:]]*USERID:=//p' "$makefile" | head -1)"
# USERID is name=uid:group=gid.
[[ "$userid" =~ ^([a-z0-9_-]+)=([0-9]+):([a-z0-9_-]+)=([0-9]+)$ ]] || fail "USERID '$userid' is not user=uid:group=gid"
user="${BASH_REMATCH[1]}" uid="${BASH_REMATCH[2]}" group="${BASH_REMATCH[3]}" gid="${BASH_REMATCH[4]}"

arches=(x86_64 mipsel_24kc)
declare -A preset=([x86_64]=static [mipsel_24kc]=mipsel-static)
version="$(sed -n 's/^PKG_VERSION:=//p' "$makefile")-r$(sed -n 's/^PKG_RELEASE:=//p' "$makefile")"
next="${version%-r*}-r$((${version##*-r} + 1))"
for a in "${arches[@]}"; do
  args+=(--arch "$a")
done
"$here/scripts/package.sh" --files "$work/files" --out "$work/v1" "${args[@]}" >"$work/package-v1.log" ||
  { cat "$work/package-v1.log" >&2; fail "scripts/package.sh"; }
grep 'skipping' "$work/package-v1.log" && fail "an executable is missing (build the static presets)"
"$here/scripts/package.sh" --files "$work/files" --out "$work/v2" --version "$next" "${args[@]}" >"$work/package-v2.log" ||
  { cat "$work/package-v2.log" >&2; fail "scripts/package.sh --version $next"; }

# The stand-in ca-bundle, in both formats, for every architecture ("all" /
# "noarch", as OpenWrt builds it).
mkdir -p "$work/ca/data/etc/ssl/certs" "$work/ca/CONTROL"
echo "# stand-in" >"$work/ca/data/etc/ssl/certs/ca-certificates.crt"
printf 'Package: ca-bundle\nVersion: 20240203-r1\nArchitecture: all\nInstalled-Size: 1\nDescription: stand-in\n' >"$work/ca/CONTROL/control"
echo 2.0 >"$work/ca/debian-binary"
tar -C "$work/ca/data" --owner=0 --group=0 -czf "$work/ca/data.tar.gz" .
tar -C "$work/ca/CONTROL" --owner=0 --group=0 -czf "$work/ca/control.tar.gz" .
tar -C "$work/ca" --owner=0 --group=0 -czf "$work/ca-bundle_20240203-r1_all.ipk" ./debian-binary ./data.tar.gz ./control.tar.gz
"$apk" mkpkg --info name:ca-bundle --info version:20240203-r1 --info arch:noarch \
  --info "description:stand-in" --files "$work/ca/data" --output "$work/ca-bundle-20240203-r1.apk" ||
  fail "apk mkpkg of the stand-in ca-bundle"

# A root with OpenWrt's shell layer, busybox, OpenWrt's uci, validate_data
# and jshn (with the C libraries they load, copied to the same paths), and
# OpenWrt's users. apk's scripts run in it as on a router: the init script is
# enabled, started and stopped there. Two stand-ins: `lock` (an applet of
# OpenWrt's busybox that Debian's lacks; the scripts here run one at a time)
# and `ubus`, which answers procd's `ubus call service ...` with nothing.
stage_root() { # DIR
  local r="$1" applet lib program
  mkdir -p "$r"
  cp -a "$prefix/root/." "$r/"
  # /var is a link to the RAM disk /tmp, as on a router.
  mkdir -p "$r/bin" "$r/sbin" "$r/lib" "$r/usr/bin" "$r/usr/sbin" "$r/usr/lib" "$r/etc/rc.d" "$r/etc/config" \
    "$r/tmp/lock" "$r/tmp/run" "$r/usr/share/libubox" "$r/dev"
  chmod 1777 "$r/tmp"
  ln -s tmp "$r/var"
  mknod -m 666 "$r/dev/null" c 1 3
  cp "$prefix/share/libubox/jshn.sh" "$r/usr/share/libubox/"
  cp "$busybox" "$r/bin/busybox"
  for applet in $("$busybox" --list); do
    [ -e "$r/bin/$applet" ] || ln -s busybox "$r/bin/$applet"
  done
  cp "$prefix/bin/uci" "$prefix/sbin/validate_data" "$r/sbin/"
  cp "$prefix/bin/jshn" "$r/usr/bin/"
  # procd.sh locks with flock, another applet Debian's busybox lacks.
  cp "$(command -v flock)" "$r/bin/flock"
  # RUNPATH $ORIGIN/../lib, from /sbin and /usr/bin.
  cp "$prefix"/lib/*.so "$r/lib/"
  cp "$prefix"/lib/*.so "$r/usr/lib/"
  for program in "$r/bin/flock" "$r/sbin/uci" "$r/sbin/validate_data" "$r/usr/bin/jshn"; do
    ldd "$program" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
  done | sort -u | while read -r lib; do
    mkdir -p "$r${lib%/*}"
    [ -e "$r$lib" ] || cp -L "$lib" "$r$lib"
  done
  printf '#!/bin/sh\n# stand-in: lock FILE / lock -u FILE; the scripts here never run at once\nexit 0\n' >"$r/bin/lock"
  printf '#!/bin/sh\n# stand-in for procd behind ubus: every call succeeds with no answer\nexit 0\n' >"$r/bin/ubus"
  chmod 755 "$r/bin/lock" "$r/bin/ubus"
  printf "\nconfig system\n\toption hostname 'OpenWrt'\n" >"$r/etc/config/system"
  cat >"$r/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/ash
daemon:*:1:1:daemon:/var:/bin/false
ftp:*:55:55:ftp:/home/ftp:/bin/false
network:*:101:101:network:/var:/bin/false
nobody:*:65534:65534:nobody:/var:/bin/false
ntp:x:123:123:ntp:/var/run/ntp:/bin/false
dnsmasq:x:453:453:dnsmasq:/var/run/dnsmasq:/bin/false
logd:x:514:514:logd:/var/run/logd:/bin/false
ubus:x:81:81:ubus:/var/run/ubus:/bin/false
EOF
  cat >"$r/etc/group" <<'EOF'
root:x:0:
daemon:x:1:
adm:x:4:
mail:x:8:
dialout:x:20:
audio:x:29:
www-data:x:33:
ftp:x:55:
users:x:100:
network:x:101:
nogroup:x:65534:
ntp:x:123:ntp
dnsmasq:x:453:dnsmasq
logd:x:514:logd
ubus:x:81:ubus
EOF
  cat >"$r/etc/shadow" <<'EOF'
root:::0:99999:7:::
daemon:*:0:0:99999:7:::
ftp:*:0:0:99999:7:::
network:*:0:0:99999:7:::
nobody:*:0:0:99999:7:::
ntp:x:0:0:99999:7:::
dnsmasq:x:0:0:99999:7:::
logd:x:0:0:99999:7:::
ubus:x:0:0:99999:7:::
EOF
  chmod 0600 "$r/etc/shadow"
}

# The root's files and links with their modes, without the package managers'
# own records and what apk mounts for its scripts.
snapshot() { # DIR
  (cd "$1" && find . \( -path ./usr/lib/opkg -o -path ./lib/apk/db -o -path ./lib/apk/exec -o -path ./etc/apk \
    -o -path ./proc -o -path ./dev -o -path ./tmp \) -prune -o \
    \( -type f -o -type l \) -printf '%P %m\n' | LC_ALL=C sort)
}

# opkg and apk, with the same verbs.
pm_install() { # MANAGER ROOT ARCH FILE...
  local pm="$1" r="$2" arch="$3"
  shift 3
  case "$pm" in
    opkg)
      printf 'dest root /\narch all 1\narch noarch 1\narch %s 10\nlists_dir ext /var/opkg-lists\n' "$arch" >"$work/opkg.conf"
      IPKG_INSTROOT="$r" "$opkg" -f "$work/opkg.conf" --offline-root "$r" --force-postinstall install "$@"
      ;;
    apk)
      mkdir -p "$work/keys"
      local initdb=()
      [ -e "$r/lib/apk/db/installed" ] || initdb=(--initdb)
      "$apk" add --root "$r" "${initdb[@]}" --allow-untrusted --no-network \
        --keys-dir "$work/keys" --arch "$arch" --repositories-file /dev/null --no-cache "$@"
      ;;
  esac
}
pm_remove() { # MANAGER ROOT ARCH PACKAGE
  case "$1" in
    opkg) IPKG_INSTROOT="$2" "$opkg" -f "$work/opkg.conf" --offline-root "$2" --force-postinstall remove "$4" ;;
    apk) "$apk" del --root "$2" --no-network --keys-dir "$work/keys" --arch "$3" --repositories-file /dev/null --no-cache "$4" ;;
  esac
}
pm_version() { # MANAGER ROOT
  case "$1" in
    opkg) sed -n '/^Package: openwrt-agent$/,/^$/s/^Version: //p' "$2/usr/lib/opkg/status" ;;
    apk) sed -n '/^P:openwrt-agent$/,/^$/s/^V://p' "$2/lib/apk/db/installed" ;;
  esac
}

mode_of() { stat -c %a "$1"; }
expect_mode() { # ROOT PATH MODE
  [ -f "$1$2" ] || fail "$pm $arch: $2 is not installed"
  [ "$(mode_of "$1$2")" = "$3" ] || fail "$pm $arch: $2 has mode $(mode_of "$1$2"), not $3"
}
# The init script's START, for the link name.
start="$(sed -n 's/^START=//p' "$work/files/$name.init")"
[ -n "$start" ] || fail "the init script sets no START"

run_case() { # MANAGER ARCH
  local pm="$1" arch="$2" r="$work/root-$1-$2" log="$work/$1-$2.log"
  stage_root "$r"
  case "$pm" in
    opkg) v1="$work/v1/$arch/${name}_${version}_$arch.ipk" v2="$work/v2/$arch/${name}_${next}_$arch.ipk"
      ca="$work/ca-bundle_20240203-r1_all.ipk" ;;
    apk) v1="$work/v1/$arch/$name-$version.apk" v2="$work/v2/$arch/$name-$next.apk"
      ca="$work/ca-bundle-20240203-r1.apk" ;;
  esac
  pm_install "$pm" "$r" "$arch" "$ca" >"$log" 2>&1 || { cat "$log" >&2; fail "$pm $arch: installing ca-bundle"; }
  local before
  before="$(snapshot "$r")"
  for f in passwd group shadow; do cp "$r/etc/$f" "$work/$f.before"; done

  # --- install ---
  pm_install "$pm" "$r" "$arch" "$v1" >>"$log" 2>&1 || { cat "$log" >&2; fail "$pm $arch: install"; }
  grep -Eqi 'error|not found|no such file' "$log" && { cat "$log" >&2; fail "$pm $arch: the install printed an error"; }
  [ "$(pm_version "$pm" "$r")" = "$version" ] || fail "$pm $arch: $version is not recorded as installed"
  expect_mode "$r" /usr/sbin/$name 755
  expect_mode "$r" /etc/init.d/$name 755
  expect_mode "$r" /etc/config/$name 600
  expect_mode "$r" /lib/upgrade/keep.d/$name 644
  expect_mode "$r" /usr/share/acl.d/$name.json 644
  expect_mode "$r" /etc/capabilities/$name.json 644
  # Nothing but those (beside the rc.d link and apk's records of the package).
  local added
  added="$( (diff <(echo "$before") <(snapshot "$r") || true) | sed -n 's/^> //p' |
    grep -v -e '^etc/rc\.d/' -e '^lib/apk/packages/' || true)"
  [ "$added" = "etc/capabilities/$name.json 644
etc/config/$name 600
etc/init.d/$name 755
lib/upgrade/keep.d/$name 644
usr/sbin/$name 755
usr/share/acl.d/$name.json 644" ] || fail "$pm $arch: the install added other files than the package's:
$added"
  cmp -s "$r/usr/sbin/$name" "$here/build/${preset[$arch]}/agents/openwrt/$name" ||
    fail "$pm $arch: /usr/sbin/$name is not the static executable"
  [ "$(readlink "$r/etc/rc.d/S$start$name")" = "../init.d/$name" ] ||
    fail "$pm $arch: default_postinst did not link /etc/rc.d/S$start$name"
  [ "$("$uci" -c "$r/etc/config" get "$name.main.enabled")" = 0 ] || fail "$pm $arch: the shipped UCI file does not say enabled 0"
  grep -qx "$user:x:$uid:$gid:$user:/var/run/$user:/bin/false" "$r/etc/passwd" ||
    fail "$pm $arch: no user $user ($uid:$gid) in /etc/passwd: $(grep "^$user:" "$r/etc/passwd" || echo none)"
  grep -qx "$group:x:$gid:$user" "$r/etc/group" ||
    fail "$pm $arch: no group $group ($gid, with $user) in /etc/group: $(grep "^$group:" "$r/etc/group" || echo none)"
  grep -q "^$user:" "$r/etc/shadow" || fail "$pm $arch: no $user in /etc/shadow"
  say "ok: $pm $arch: install ($version): files and modes, rc.d link, enabled 0, user and group $uid:$gid"

  # --- upgrade, keeping a changed UCI file ---
  "$uci" -c "$r/etc/config" set "$name.main.server_url=https://changed.example:8443"
  "$uci" -c "$r/etc/config" commit "$name"
  chmod 0600 "$r/etc/config/$name"
  cp "$r/etc/config/$name" "$work/changed"
  pm_install "$pm" "$r" "$arch" "$v2" >>"$log" 2>&1 || { cat "$log" >&2; fail "$pm $arch: upgrade to $next"; }
  [ "$(pm_version "$pm" "$r")" = "$next" ] || fail "$pm $arch: $next is not recorded as installed after the upgrade"
  cmp -s "$work/changed" "$r/etc/config/$name" || fail "$pm $arch: the upgrade replaced the changed UCI file"
  expect_mode "$r" /etc/config/$name 600
  [ "$(readlink "$r/etc/rc.d/S$start$name")" = "../init.d/$name" ] || fail "$pm $arch: no rc.d link after the upgrade"
  [ "$(grep -c "^$user:" "$r/etc/passwd")" = 1 ] || fail "$pm $arch: the upgrade added $user again"
  local kept_new=""
  for f in "/etc/config/$name-opkg" "/etc/config/$name.apk-new"; do
    [ -e "$r$f" ] && kept_new="$f"
  done
  say "ok: $pm $arch: upgrade to $next keeps the changed UCI file${kept_new:+ (the new one is at $kept_new)}"

  # --- removal ---
  pm_remove "$pm" "$r" "$arch" "$name" >>"$log" 2>&1 || { cat "$log" >&2; fail "$pm $arch: remove"; }
  [ -z "$(pm_version "$pm" "$r")" ] || fail "$pm $arch: still recorded as installed after the removal"
  if [ -e "$r/etc/rc.d/S$start$name" ] || [ -L "$r/etc/rc.d/S$start$name" ]; then fail "$pm $arch: the rc.d link is left"; fi
  local left
  left="$( (diff <(echo "$before") <(snapshot "$r") || true) | sed -n 's/^> //p')"
  # The changed UCI file is kept, and so is the package manager's copy of the
  # new one, if any; /tmp (and /var) is RAM on a router.
  local expected="etc/config/$name 600"
  # opkg leaves its -opkg copy behind, apk deletes its .apk-new.
  local kept_left=""
  if [ -n "$kept_new" ] && [ -e "$r$kept_new" ]; then
    kept_left="$kept_new"
    expected="$(printf '%s\n%s' "$expected" "${kept_new#/} $(mode_of "$r$kept_new")" | LC_ALL=C sort)"
  fi
  [ "$left" = "$expected" ] || fail "$pm $arch: after removal, expected only
$expected
but found
$left"
  cmp -s "$work/changed" "$r/etc/config/$name" || fail "$pm $arch: the changed UCI file is not kept as it was"
  # OpenWrt's scripts never delete users: the user and group stay.
  for f in passwd group shadow; do
    diff <(cat "$work/$f.before"; grep "^$user:" "$r/etc/$f") "$r/etc/$f" >/dev/null ||
      fail "$pm $arch: /etc/$f differs by more than the service user: $(diff "$work/$f.before" "$r/etc/$f" || true)"
  done
  say "ok: $pm $arch: removal leaves the changed UCI file${kept_left:+ and $kept_left} and the user and group"
}

for arch in "${arches[@]}"; do
  for pm in opkg apk; do
    run_case "$pm" "$arch"
  done
done
say "PASS"
