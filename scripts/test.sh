#!/usr/bin/env bash
# Installs what is needed, builds the debug preset and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
jobs="$(nproc)"

cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"
