#!/usr/bin/env bash
# How scripts/toolchain.sh picks the source versions it builds, against an
# apt-cache that answers from a table instead of the archive:
#   - the newest version of the series in Debian's order (3.0.22 after 3.0.9,
#     ~deb12u2 after ~deb12u1, an epoch over everything), never one outside the
#     series (3.1) nor one of another source package in the same answer;
#   - a series the archive lacks fails with one line naming the package, the
#     series and every version offered, before anything is built;
#   - no deb-src entries at all says which setup option adds them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# stanza PACKAGE VERSION...: what apt-cache showsrc prints for one source package.
stanza() {
  local pkg=$1 v
  shift
  for v in "$@"; do printf 'Package: %s\nBinary: %s\nVersion: %s\n\n' "$pkg" "$pkg" "$v"; done
}

# run NAME: toolchain.sh --check mips with the table $work/NAME.<package>.
run() {
  mkdir -p "$work/bin"
  cat >"$work/bin/apt-cache" <<EOF
#!/bin/sh
[ "\$1" = showsrc ] || exit 1
f="$work/$1.\$2"
[ -f "\$f" ] && cat "\$f"
exit 0
EOF
  chmod +x "$work/bin/apt-cache"
  PATH="$work/bin:$PATH" "$root/scripts/toolchain.sh" --check mips >"$work/out" 2>"$work/err" && echo 0 >"$work/rc" ||
    echo $? >"$work/rc"
}

expect() { # WHAT ACTUAL WANTED
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got '$2', wanted '$3'" >&2
    failures=$((failures + 1))
  fi
}

# The newest of each series, in Debian's order.
{
  stanza musl 1.2.3-1 1.2.10-1 1.1.24-1
  stanza musl-cross 1.2.99-1
} >"$work/newest.musl"
{
  stanza openssl 3.0.9-1 3.0.22-1~deb12u1 3.0.17-1~deb12u2 3.0.22-1~deb12u2 3.1.4-1 3.0.20-1~deb12u2
} >"$work/newest.openssl"
stanza re2 20220601+dfsg-1 1:20220601+dfsg-1 20221201+dfsg-1 >"$work/newest.re2"
run newest
expect "newest: exit status" "$(cat "$work/rc")" 0
expect "newest: versions" "$(cat "$work/out")" \
  "toolchain mips: musl 1.2.10-1, openssl 3.0.22-1~deb12u2, re2 1:20220601+dfsg-1"

# OpenSSL 3.0 gone from the archive: one line, and nothing built.
stanza musl 1.2.3-1 >"$work/gone.musl"
stanza openssl 3.1.4-1 3.2.0-1 >"$work/gone.openssl"
stanza re2 20220601+dfsg-1 >"$work/gone.re2"
run gone
expect "gone: exit status" "$(cat "$work/rc")" 1
expect "gone: message" "$(cat "$work/err")" \
  "toolchain: no source of openssl 3.0.* in the archive (offered: 3.1.4-1 3.2.0-1)"
expect "gone: nothing on stdout" "$(cat "$work/out")" ""

# No deb-src entries: apt knows no source package at all.
run none
expect "none: exit status" "$(cat "$work/rc")" 1
expect "none: message" "$(cat "$work/err")" \
  "toolchain: no source of musl 1.2.* in the archive (offered: none; scripts/setup.sh --sources adds the deb-src entries)"

if ((failures)); then exit 1; fi
echo "toolchain sources: ok"
