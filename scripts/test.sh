#!/usr/bin/env bash
# Installs what is needed, builds the debug preset and runs the whole test
# suite; runs it again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the tests of the threaded parts under ThreadSanitizer; runs every fuzz target
# for a short time; then builds the fully static musl agent for x86_64 and the
# soft-float ones for the routers, little-endian (mipsel) and big-endian (mips)
# MIPS32r2, and runs their checks and, for MIPS, the unit tests under qemu
# with a CPU that has no FPU (24Kc), like the routers; each static stage also
# makes that architecture's release packages (.ipk and .apk). The stage
# "router" boots the mipsel agent on a real MIPS kernel in QEMU with 64 MB
# (scripts/router-vm.sh): delivery, no floating-point emulation, memory
# pressure, power cuts and a clock that is behind. The stage
# "openwrt" meets OpenWrt's own programs, built from source: the packages
# installed, upgraded and removed with the real opkg and apk, the SDK's CMake
# steps replayed, and the agent run against the real ubusd, logd and logread.
# The stage "procd" boots a router root with the x86_64 release package under
# OpenWrt's real procd (PID 1 of namespaces of its own) and its jail ujail.
#
# TEST_STAGES selects stages (default "sources format debug asan tsan fuzz static
# mipsel mips router openwrt procd"); "sources" resolves, without building anything, the source
# versions that the static stages' toolchains will build from the archive.
# A failing stage does not stop the later ones; the script fails at the end if
# any failed. FUZZ_SECONDS sets each fuzz target's time (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."

stages=" ${TEST_STAGES:-sources format debug asan tsan fuzz static mipsel mips router openwrt procd} "
summary=() failed=()
stage_end() {  # stage_end NAME START STATUS
  local result=ok
  if [ "$3" != 0 ]; then result=FAILED; failed+=("$1"); fi
  summary+=("$(printf '%-7s %-6s %5ds' "$1" "$result" "$((SECONDS - $2))")")
}
report() {
  local line f
  for line in "${summary[@]}"; do echo "test.sh: stage $line"; done
  for f in build/static/agents/openwrt/openwrt-agent build/mipsel-static/agents/openwrt/openwrt-agent \
    build/mips-static/agents/openwrt/openwrt-agent; do
    [ -f "$f" ] && echo "test.sh: $(stat -c %s "$f") bytes $f"
  done
  for f in build/packages/*/openwrt-agent[-_]*.[ia]pk; do
    [ -f "$f" ] && echo "test.sh: $(stat -c %s "$f") bytes $f"
  done
  return 0
}
toolchains_pid=""
finish() {
  # A run cut short does not leave the toolchain build behind it.
  if [ -n "$toolchains_pid" ]; then kill -- "-$toolchains_pid" 2>/dev/null || true; fi
  report
}
trap finish EXIT

# Every package the selected stages need, at once: apt must be done before the
# toolchains are built in the background below.
setup_flags=()
if [[ "$stages" == *" fuzz "* ]]; then setup_flags+=(--fuzz); fi
if [[ "$stages" == *" static "* ]]; then setup_flags+=(--musl); fi
if [[ "$stages" == *" mips"* || "$stages" == *" router "* ]]; then setup_flags+=(--mipsel); fi
if [[ "$stages" == *" router "* ]]; then setup_flags+=(--router); fi
if [[ "$stages" == *" sources "* ]]; then setup_flags+=(--sources); fi
# The init script's tests (debug, asan) and the openwrt and procd stages run
# OpenWrt's own shell layer, uci, opkg, apk, ubusd, logd and logread (and
# procd, ujail).
openwrt=0
if [[ "$stages" == *" debug "* || "$stages" == *" asan "* || "$stages" == *" openwrt "* ||
  "$stages" == *" procd "* ]]; then
  setup_flags+=(--openwrt) openwrt=1
fi
scripts/setup.sh "${setup_flags[@]}" --no-toolchains
# About a minute on two cores, once; later runs only check its stamp.
if ((openwrt)); then scripts/openwrt-userland.sh >/dev/null; fi

export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
jobs="$(nproc)"

# preset_run PRESET [CTEST-ARGS...]: configures, builds (the targets in the
# array `targets`, all when it is empty) and tests one preset; `only`, when
# set, is the regular expression of the tests to run.
#
# The tests whose outcome rests on how answers are timed (the client's
# window, the pool's connections, back-offs that run out) run after the
# others, one at a time: beside a dozen others, and a toolchain build, the
# loop of a sanitizer build answers late, and the window then does what a
# late loop should.
targets=() only=""
serial='^(ClientAsync|AgentDelivery)[.]|^Batcher[.]UntriedBounds'
preset_run() {
  local preset=$1 rc=0
  shift
  cmake --preset "$preset" &&
    cmake --build --preset "$preset" -j "$jobs" ${targets[@]+--target "${targets[@]}"} || return
  # -E replaces the preset's own exclusions: they are added to it.
  local skip
  skip="$(python3 - "$preset" <<'PY'
import json, sys
presets = {p["name"]: p for p in json.load(open("CMakePresets.json"))["testPresets"]}
p = presets[sys.argv[1]]
while True:
    ex = p.get("filter", {}).get("exclude", {}).get("name")
    if ex or "inherits" not in p:
        break
    p = presets[p["inherits"]]
print(ex or "")
PY
)" || return
  ctest --preset "$preset" -j "$jobs" ${only:+-R "$only"} -E "$serial${skip:+|$skip}" "$@" || rc=$?
  ctest --preset "$preset" -R "$serial" "$@" || rc=$?
  return "$rc"
}

if [[ "$stages" == *" sources "* ]]; then
  t0=$SECONDS status=0
  # The archive replaces source versions with its security updates: a
  # toolchain recipe that names one it no longer has must fail here, in
  # seconds, and not half an hour into a build on a machine without a cache.
  { scripts/setup.sh --sources && scripts/toolchain.sh --check x86_64 &&
    scripts/toolchain.sh --check mips; } || status=$?
  stage_end sources "$t0" "$status"
fi

# The static toolchains take the longest on a machine without them in its
# cache (minutes for x86_64, half an hour for MIPS). They are built in the
# background while the host stages run, at the lowest priority, so that they
# take the CPU the tests leave idle and not the tests' own; the static stages
# then wait for them (scripts/toolchain.sh holds a lock per toolchain).
# Their output is in build/toolchains.log; a build that failed there is tried
# again in its stage, where its error shows.
tc_arches=()
if [[ "$stages" == *" static "* ]]; then tc_arches+=(x86_64); fi
if [[ "$stages" == *" mips"* || "$stages" == *" router "* ]]; then tc_arches+=(mips); fi
if ((${#tc_arches[@]})); then
  mkdir -p build
  setsid bash -c 'for a in "$@"; do nice -n 19 scripts/toolchain.sh "$a" || true; done' \
    toolchains "${tc_arches[@]}" >build/toolchains.log 2>&1 &
  toolchains_pid=$!
fi

if [[ "$stages" == *" format "* ]]; then
  t0=$SECONDS status=0
  # Sources follow .clang-format; this lists the files that do not.
  git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror || status=$?
  stage_end format "$t0" "$status"
fi

if [[ "$stages" == *" debug "* ]]; then
  t0=$SECONDS status=0
  preset_run debug || status=$?
  stage_end debug "$t0" "$status"
fi

if [[ "$stages" == *" asan "* ]]; then
  t0=$SECONDS status=0
  preset_run asan || status=$?
  stage_end asan "$t0" "$status"
fi

if [[ "$stages" == *" tsan "* ]]; then
  t0=$SECONDS status=0
  # The parts on the event loop, whose tests run it on threads of their own
  # (the batcher, the client, both followers, the status file), and the agent
  # binary end to end.
  targets=(batcher_test client_test logread_test suricata_eve_test status_test clock_step_test
           agent_cli_test agent_delivery_test agent_suricata_test agent_logread_test
           agent_status_test)
  only='^(Backoff|Batch|Client|ClockWatch|Collector|Logread|Eve|Status|Agent)'
  preset_run tsan || status=$?
  targets=() only=""
  stage_end tsan "$t0" "$status"
fi

if [[ "$stages" == *" fuzz "* ]]; then
  t0=$SECONDS status=0
  scripts/fuzz.sh "${FUZZ_SECONDS:-20}" || status=$?
  stage_end fuzz "$t0" "$status"
fi

if [[ "$stages" == *" static "* || "$stages" == *" mips"* || "$stages" == *" router "* ||
  "$stages" == *" procd "* ]]; then
  # The checks of the static binaries talk to the collector built for this machine.
  cmake --preset debug >/dev/null
  cmake --build --preset debug -j "$jobs" --target collector
fi

if [[ "$stages" == *" static "* ]]; then
  t0=$SECONDS status=0
  { scripts/setup.sh --musl && preset_run static && scripts/package.sh --arch x86_64; } || status=$?
  stage_end static "$t0" "$status"
fi

# mips_run PRESET QEMU: the agent and the unit tests of one MIPS preset under
# qemu's 24Kc (no FPU); programs that start the agent themselves are left out
# of the build (see cmake/AgentStaticChecks.cmake), static.smoke covers that
# path. Then one run of the unit tests on a CPU with an FPU (74Kf), where a
# soft-float program must run just the same.
mips_run() {
  local preset=$1 qemu=$2 arch=$3 t
  # A test that fails here gets one more run. qemu-user emulates threads,
  # futexes and posix_spawn's vfork-like clone (as a full fork of a
  # multithreaded guest), and one CI run had a logread follower that never
  # returned after its stop under qemu-mips; 500 runs here did not repeat it.
  # The native stages run every test once, with no retry.
  scripts/setup.sh --mipsel && preset_run "$preset" --repeat until-pass:2 || return
  for t in event_test config_test logread_parser_test suricata_test; do
    "$qemu" -cpu 74Kf "build/$preset/tests/$t" --gtest_brief=1 >/dev/null ||
      { echo "test.sh: $t failed on $qemu -cpu 74Kf" >&2; return 1; }
  done
  "$qemu" -cpu 74Kf "build/$preset/agents/openwrt/openwrt-agent" -h 2>/dev/null ||
    { echo "test.sh: the agent does not run on $qemu -cpu 74Kf" >&2; return 1; }
  # Handshakes with nginx for RSA-2048/4096 and P-256 certificates, TLS 1.2
  # and 1.3, X25519/P-256/P-384 (skipped where nginx is not installed).
  tests/tls_matrix.sh "build/$preset/agents/openwrt/openwrt-agent" "$qemu" -cpu 24Kc || return
  scripts/package.sh --arch "$arch"
}

if [[ "$stages" == *" mipsel "* ]]; then
  t0=$SECONDS status=0
  mips_run mipsel-static qemu-mipsel-static mipsel_24kc || status=$?
  stage_end mipsel "$t0" "$status"
fi

if [[ "$stages" == *" mips "* ]]; then
  t0=$SECONDS status=0
  mips_run mips-static qemu-mips-static mips_24kc || status=$?
  stage_end mips "$t0" "$status"
fi

if [[ "$stages" == *" router "* ]]; then
  t0=$SECONDS status=0
  # The mipsel agent on Debian's MIPS Malta kernel under qemu-system-mipsel
  # (24Kc, 64 MB), reaching only the collector on 127.0.0.1: delivery, power
  # cuts of QEMU during delivery, memory pressure.
  { scripts/setup.sh --mipsel --router && cmake --preset mipsel-static >/dev/null &&
    cmake --build --preset mipsel-static -j "$jobs" --target openwrt-agent &&
    tests/router_vm_test.sh; } || status=$?
  stage_end router "$t0" "$status"
fi

if [[ "$stages" == *" openwrt "* ]]; then
  t0=$SECONDS status=0
  # The release packages of the static stages (x86_64 and mipsel) with the
  # real opkg and apk; what OpenWrt's SDK runs of the CMake build; and the
  # agent against the real ubusd, logd and logread, the mipsel one under
  # qemu's 24Kc too.
  cmake --preset debug >/dev/null && cmake --build --preset debug -j "$jobs" --target collector &&
    tests/package_test.sh && tests/sdk_install_test.sh &&
    tests/openwrt_logd_test.sh build/static/agents/openwrt/openwrt-agent build/debug/tools/collector \
      --mipsel build/mipsel-static/agents/openwrt/openwrt-agent || status=$?
  stage_end openwrt "$t0" "$status"
fi

if [[ "$stages" == *" procd "* ]]; then
  t0=$SECONDS status=0
  # The x86_64 release package (made of the static stage's agent) installed
  # with opkg and with apk, booted under the real procd as PID 1 of
  # namespaces of its own, the agent jailed by the real ujail.
  tests/procd_test.sh build/static/agents/openwrt/openwrt-agent build/debug/tools/collector || status=$?
  stage_end procd "$t0" "$status"
fi

if ((${#failed[@]})); then
  echo "test.sh: failed stages: ${failed[*]}" >&2
  exit 1
fi
