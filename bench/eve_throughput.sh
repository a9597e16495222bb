#!/bin/sh
# Throughput of the EVE follower's reading path against `wc -l` on the same
# file, in one run: generates a synthetic eve.json (flow, dns, tls, http,
# stats, about 1 % alerts), times `wc -l` and `eve_bench` over it (best of
# three each, file in the page cache), and prints the ratio of the two times
# (wc -l time / eve_bench time; 1.0 would mean as fast as wc -l).
#
#   bench/eve_throughput.sh [build-dir] [megabytes]
#
# build-dir defaults to build/release (configure it with `cmake --preset
# release`); the two programs are built there if needed.
set -eu

build=${1:-build/release}
mb=${2:-220}
cd "$(dirname "$0")/.."

cmake --build "$build" --target eve_bench eve_bench_gen >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/eve_throughput.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
eve="$dir/eve.json"

echo "generating $mb MB ..."
"$build/bench/eve_bench_gen" "$eve" "$mb"

now() { date +%s%N; }
best() {  # best of three wall-clock runs of "$@", in seconds
  b=
  for _ in 1 2 3; do
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    t=$((t1 - t0))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  awk -v ns="$b" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

cat "$eve" >/dev/null  # into the page cache
wc_s=$(best wc -l "$eve")
bench_s=$(best "$build/bench/eve_bench" --eve="$eve" --repeat=1)
"$build/bench/eve_bench" --eve="$eve" --repeat=1 | head -n 1

bytes=$(wc -c <"$eve")
awk -v w="$wc_s" -v b="$bench_s" -v n="$bytes" 'BEGIN {
  printf "wc -l:     %.4f s  (%.0f MB/s)\n", w, n / w / 1e6
  printf "eve_bench: %.4f s  (%.0f MB/s)\n", b, n / b / 1e6
  printf "ratio (wc -l time / eve_bench time): %.2f\n", w / b
}'
