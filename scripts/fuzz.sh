#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang 16, ASan + UBSan) and runs
# each for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   fuzz each target for SECONDS (default 60)
#   scripts/fuzz.sh --replay [TARGET...]    only run the seed corpora, once each
#
# Targets (default all): json_decode, eve_line, logread_line, client_answer.
# Every target starts from its seeds in tests/fuzz/corpus/<target>/ plus what
# earlier runs found in build/fuzz/corpus/<target>/ (kept across runs, never
# committed). A failing input is written to build/fuzz/crashes/<target>/ and
# the script fails; replay one with build/fuzz/tests/fuzz/<target>_fuzz FILE.
# FUZZ_JOBS runs that many targets at once (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=60 replay=0 targets=()
for arg in "$@"; do
  case "$arg" in
    --replay) replay=1 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    [0-9]*) seconds=$arg ;;
    *) targets+=("$arg") ;;
  esac
done
((${#targets[@]})) || targets=(json_decode eve_line logread_line client_answer)

scripts/setup.sh --fuzz
export CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

bin=$root/build/fuzz/tests/fuzz
run_one() {  # run_one TARGET
  local t=$1 work=$root/build/fuzz/corpus/$1 crashes=$root/build/fuzz/crashes/$1/
  mkdir -p "$work" "$crashes"
  local common=(-max_len=8192 -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$crashes"
                -print_final_stats=1)
  if ((replay)); then
    "$bin/${t}_fuzz" "${common[@]}" -runs=0 "$root/tests/fuzz/corpus/$t"
  else
    "$bin/${t}_fuzz" "${common[@]}" -max_total_time="$seconds" "$work" "$root/tests/fuzz/corpus/$t"
  fi
}

jobs=${FUZZ_JOBS:-$(nproc)}
failed=() pids=() names=()
for t in "${targets[@]}"; do
  run_one "$t" >"$root/build/fuzz/$t.log" 2>&1 &
  pids+=($!) names+=("$t")
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || failed+=("${names[0]}")
    pids=("${pids[@]:1}") names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done

for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$root/build/fuzz/$t.log" | tail -n1)
  cov=$(grep -o 'cov: [0-9]*' "$root/build/fuzz/$t.log" | tail -n1)
  echo "fuzz.sh: $t: ${runs:-?} runs, ${cov:-no coverage line}"
done
if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "fuzz.sh: $t FAILED; its output (build/fuzz/$t.log) ends with:" >&2
    tail -n 40 "$root/build/fuzz/$t.log" >&2
  done
  exit 1
fi
