#!/usr/bin/env bash
# Installs the Debian packages this project needs, when any is missing.
# Idempotent, and quiet when everything is already there.
set -euo pipefail

PACKAGES=(
  cmake g++ ninja-build pkg-config
  libfftw3-dev portaudio19-dev libsndfile1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsqlite3-dev libcairo2-dev libfontconfig-dev groff gnuplot-nox
  libhamlib-dev libhamlib-utils  # rig control; rigctld for the rig tests
  libsoapysdr-dev libliquid-dev  # SDR receivers (SoapySDR), their resampling and filters
)
# Extra packages may be asked for by name: scripts/setup.sh clang jackd2
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "setup.sh: missing packages (${missing[*]}) and not root; install them and run again" >&2
    exit 1
  fi
fi
echo "setup.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
