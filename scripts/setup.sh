#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the
# demo need. Idempotent: packages already present are skipped, and apt-get runs
# only when something is missing. Run as root on Debian 12.
#
#   scripts/setup.sh            host toolchain and libraries
#   scripts/setup.sh --mipsel   also the mipsel cross toolchain, qemu, and the
#                               target libraries unpacked into build/sysroot-mipsel
#   scripts/setup.sh --fuzz     also clang 16 and its libFuzzer and sanitizer
#                               runtimes (the fuzz preset)
#
# The mipsel libraries are not installed through multiarch (the two
# architectures' versions of a package can differ at times, and multiarch
# requires them to be equal); their packages are fetched with `apt-get download`
# and unpacked with `dpkg -x` into a directory that only the cross build reads.
# A stamp file holding the package versions makes a second run a no-op.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

mipsel=0 fuzz=0
for arg in "$@"; do
  case "$arg" in
    --mipsel) mipsel=1 ;;
    --fuzz) fuzz=1 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "setup: unknown argument $arg" >&2; exit 2 ;;
  esac
done

sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  g++ cmake ninja-build ccache pkg-config make
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev openssl ca-certificates
  libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 procps file clang-format git busybox
)
if ((mipsel)); then
  # Cross compiler (with the target's glibc, libstdc++ and libatomic static
  # libraries) and the user-mode emulator that runs the target's tests.
  packages+=(g++-mipsel-linux-gnu qemu-user-static)
fi

if ((fuzz)); then
  packages+=(clang-16 libclang-rt-16-dev)
fi

apt_updated=0
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  apt_updated=1
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

((mipsel)) || exit 0

# --- mipsel target libraries -------------------------------------------------

sysroot="${AGENT_MIPSEL_SYSROOT:-$root/build/sysroot-mipsel}"
target_packages=(
  libssl-dev
  libre2-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libboost-container1.81-dev libboost-system1.81-dev
  libgtest-dev libgmock-dev
)

# The candidate version of every target package (one apt-cache call: each
# call loads the package cache, ~1.5 s); the sorted list is the cache key.
target_versions() {
  apt-cache show --no-all-versions "${target_packages[@]/%/:mipsel}" 2>/dev/null |
    awk '/^Package:/ {p = $2} /^Version:/ {print p "=" $2}' | sort
}

# The package lists must know the mipsel architecture.
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  echo "setup: adding the mipsel architecture to dpkg"
  $sudo dpkg --add-architecture mipsel
  apt_updated=0
fi
want="$(target_versions || true)"
if [ "$(printf '%s\n' "$want" | grep -c .)" != "${#target_packages[@]}" ] && ((!apt_updated)); then
  $sudo apt-get update -qq
  want="$(target_versions || true)"
fi
if [ "$(printf '%s\n' "$want" | grep -c .)" != "${#target_packages[@]}" ]; then
  echo "setup: not every mipsel package is available (found: $(echo $want))" >&2
  exit 1
fi

stamp="$sysroot/.packages"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

echo "setup: unpacking the mipsel libraries into $sysroot"
rm -rf "$sysroot" "$sysroot.debs"
mkdir -p "$sysroot" "$sysroot.debs"
(
  cd "$sysroot.debs"
  specs=()
  while IFS= read -r line; do
    [ -n "$line" ] && specs+=("${line%%=*}:mipsel=${line#*=}")
  done <<<"$want"
  # Downloads as the invoking user into this directory (no _apt sandbox needed).
  apt-get download -q -o APT::Sandbox::User="$(id -un)" "${specs[@]}"
  for deb in ./*.deb; do
    dpkg -x "$deb" "$sysroot"
  done
)
rm -rf "$sysroot.debs"
printf '%s\n' "$want" >"$stamp"
echo "setup: mipsel sysroot ready"
