#!/usr/bin/env bash
# Runs bench/alert_path_bench natively and, where qemu-mipsel-static is
# installed, the MIPS build of it under qemu-mipsel-static -cpu 24Kc (a CPU
# without an FPU, like the routers'), and prints each step's ns per operation,
# its share of one alert's path (scan.alert + decode + map + encode) and the
# MIPS/native ratio, all from this one run. Builds nothing.
#
#   bench/mips_alert_path.sh [--min-ms=N] [--rounds=N] [NATIVE MIPS [NATIVE_BEFORE MIPS_BEFORE]]
#
# NATIVE and MIPS default to build/release/bench/alert_path_bench and
# build/mipsel-static/bench/alert_path_bench (configure that one with
# -DAGENT_BUILD_BENCH=ON). Given the two binaries of an earlier build too, each
# step is shown before and after with the after/before ratio on each side.
# The numbers under qemu are emulated time: they rank the steps and show
# changes, they are not a router's times.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
args=()
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --min-ms=* | --rounds=*) args+=("$1") ;;
    *) echo "usage: $0 [--min-ms=N] [--rounds=N] [NATIVE MIPS [NATIVE_BEFORE MIPS_BEFORE]]" >&2; exit 2 ;;
  esac
  shift
done
abs() { [[ -z $1 || $1 == /* ]] && echo "$1" || echo "$PWD/$1"; }
native=$(abs "${1:-$root/build/release/bench/alert_path_bench}")
mips=$(abs "${2:-$root/build/mipsel-static/bench/alert_path_bench}")
nativeBefore=$(abs "${3:-}")
mipsBefore=$(abs "${4:-}")

qemu=$(command -v qemu-mipsel-static || true)
[[ -x $native ]] || { echo "$0: no native harness at $native" >&2; exit 1; }
if [[ -z $qemu ]]; then
  echo "$0: qemu-mipsel-static is not installed: native figures only" >&2
  mips=""
  mipsBefore=""
elif [[ ! -f $mips ]]; then
  echo "$0: no MIPS harness at $mips: native figures only" >&2
  mips=""
  mipsBefore=""
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Before and after run one after the other on each side, so that both see
# the same machine.
run() {  # name binary [emulator...]
  local name=$1 bin=$2
  shift 2
  [[ -n $bin ]] || return 0
  echo "running $name" >&2
  "$@" "$bin" "${args[@]}" >"$out/$name"
}
if [[ -n $nativeBefore ]]; then run native.before "$nativeBefore"; fi
run native.after "$native"
if [[ -n $mips ]]; then
  if [[ -n $mipsBefore ]]; then run mips.before "$mipsBefore" "$qemu" -cpu 24Kc; fi
  run mips.after "$mips" "$qemu" -cpu 24Kc
fi

awk -v dir="$out" '
  function load(name,   f, line, parts) {
    f = dir "/" name
    if ((getline line < f) <= 0) return 0
    do {
      split(line, parts, " ")
      ns[name, parts[1]] = parts[2]
      if (!(parts[1] in seen)) { seen[parts[1]] = 1; order[++steps] = parts[1] }
    } while ((getline line < f) > 0)
    close(f)
    have[name] = 1
    return 1
  }
  function total(name) {
    return ns[name, "scan.alert"] + ns[name, "decode"] + ns[name, "map"] + ns[name, "encode"]
  }
  function cell(name, step,   v, share) {
    if (!have[name]) return ""
    v = ns[name, step]
    share = ""
    if (step in inPath) share = sprintf("%5.1f%%", 100 * v / total(name))
    else if (step in inMap) share = sprintf("(%4.1f%%)", 100 * v / total(name))
    return sprintf(" %10.1f %8s", v, share)
  }
  BEGIN {
    inPath["scan.alert"]; inPath["decode"]; inPath["map"]; inPath["encode"]
    inMap["ts.convert"]; inMap["ts.format"]; inMap["ts.format_tp"]
    split("native.before native.after mips.before mips.after", names, " ")
    for (i = 1; i <= 4; i++) load(names[i])
    both = have["native.before"] && have["mips.before"]
    header = sprintf("%-13s", "step")
    for (i = 1; i <= 4; i++) if (have[names[i]]) header = header sprintf(" %19s", names[i] " ns/share")
    if (have["mips.after"]) {
      if (both) header = header sprintf(" %13s", "mips/x86 bef")
      header = header sprintf(" %13s", "mips/x86")
    }
    if (have["native.before"]) header = header sprintf(" %9s", "x86 a/b")
    if (have["mips.before"]) header = header sprintf(" %9s", "mips a/b")
    print header
    for (k = 1; k <= steps; k++) {
      s = order[k]
      line = sprintf("%-13s", s)
      for (i = 1; i <= 4; i++) line = line cell(names[i], s)
      if (have["mips.after"]) {
        if (both) line = line sprintf(" %13.2f", ns["mips.before", s] / ns["native.before", s])
        line = line sprintf(" %13.2f", ns["mips.after", s] / ns["native.after", s])
      }
      if (have["native.before"]) line = line sprintf(" %9.3f", ns["native.after", s] / ns["native.before", s])
      if (have["mips.before"]) line = line sprintf(" %9.3f", ns["mips.after", s] / ns["mips.before", s])
      print line
    }
    print "shares: of scan.alert + decode + map + encode; in parentheses, parts of map."
    print "scan.mix is per line of a router'"'"'s EVE mix (1 % alerts); alert = decode + map + encode."
  }'
