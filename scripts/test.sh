#!/usr/bin/env bash
# Installs what is needed, builds the debug preset and runs the whole test
# suite; then builds the fully static agent for x86_64 and for mipsel (the
# router) and runs their checks, the mipsel unit tests under qemu-mipsel-static.
#
# TEST_STAGES selects stages (default "debug static mipsel"); the static stages
# use the collector of the debug build.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=" ${TEST_STAGES:-debug static mipsel} "
timings=()
stage_done() { timings+=("$(printf '%-8s %4ds' "$1" "$((SECONDS - $2))")"); }
trap 'for t in "${timings[@]}"; do echo "test.sh: stage $t"; done' EXIT

scripts/setup.sh

export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
jobs="$(nproc)"

if [[ "$stages" == *" debug "* ]]; then
  t0=$SECONDS
  cmake --preset debug
  cmake --build --preset debug -j "$jobs"
  ctest --preset debug -j "$jobs"
  stage_done debug "$t0"
fi

if [[ "$stages" == *" static "* || "$stages" == *" mipsel "* ]]; then
  # The checks of the static binaries talk to the collector built for this machine.
  cmake --preset debug >/dev/null
  cmake --build --preset debug -j "$jobs" --target collector
fi

if [[ "$stages" == *" static "* ]]; then
  t0=$SECONDS
  cmake --preset static
  cmake --build --preset static -j "$jobs"
  ctest --preset static -j "$jobs"
  stage_done static "$t0"
fi

if [[ "$stages" == *" mipsel "* ]]; then
  t0=$SECONDS
  scripts/setup.sh --mipsel
  cmake --preset mipsel-static
  # The agent and the unit tests; programs that start the agent themselves are
  # left out (see cmake/AgentStaticChecks.cmake), the smoke test covers them.
  cmake --build --preset mipsel-static -j "$jobs"
  ctest --preset mipsel-static -j "$jobs"
  stage_done mipsel "$t0"
fi
