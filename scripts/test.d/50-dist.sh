#!/usr/bin/env bash
# What users take: scripts/dist run in a copy of the sources as a fresh
# clone holds them, then tests/dist/check-dist.sh over the Debian package
# and the two zips it made (hosts built against them, run under Wine).
set -u
cd "$(dirname "$0")/../.."
fail() { echo "dist: $*"; echo "yxstage: 0 passed, 1 failed"; exit 1; }

# What the checks need beyond what scripts/dist installs for itself.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  [ "$(id -u)" -eq 0 ] || fail "wine32 needs the i386 architecture (run as root)"
  dpkg --add-architecture i386 && apt-get update -qq >/dev/null || fail "cannot add the i386 architecture"
fi
scripts/deps.sh --only dpkg-dev pkg-config unzip clang lld llvm wine wine32:i386 wine64 \
  python3-venv mono-mcs mono-runtime systemd util-linux \
  || fail "cannot install the packages of the checks"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
# The tracked files and the new ones git does not ignore: no build tree,
# no earlier dist/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$work/src"
else
  tar --exclude=./build --exclude=./dist -cf - . | tar -xf - -C "$work/src"
fi
"$work/src/scripts/dist" --out "$work/dist" || fail "scripts/dist failed"
"$work/src/tests/dist/check-dist.sh" "$work/dist"
