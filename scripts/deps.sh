#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/deps.sh [extra packages...]
#        scripts/deps.sh --only packages...   (without the build's own list)
set -euo pipefail
if [ "${1:-}" = --only ]; then
  shift
  packages=("$@")
else
  # The bindings' tests: Mono for C#, pytest, venv (for pip install) and
  # mypy (the type hints) for Python, Free Pascal.
  packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev googletest libbenchmark-dev
    mono-mcs mono-runtime python3-pytest python3-venv python3-mypy fpc "$@")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null || { echo "deps: apt-get update failed" >&2; exit 1; }
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
  || { echo "deps: apt-get install ${missing[*]} failed" >&2; exit 1; }
