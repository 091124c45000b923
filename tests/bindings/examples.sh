#!/usr/bin/env bash
# Builds one language's example host of examples/ and runs it against
# `yxcomm serve` (with-server.sh): the whole answer to its request, and
# what it says for a directory that is missing.
#
# Usage: examples.sh python|csharp|pascal EXAMPLES BINDINGS YXCOMM LIBRARY
#   EXAMPLES, BINDINGS  the examples/ and bindings/ folders (the sources', or
#                       an unpacked package's)
set -u
lang=${1:?usage: examples.sh python|csharp|pascal EXAMPLES BINDINGS YXCOMM LIBRARY}
examples=$(cd "${2:?}" && pwd)
bindings=$(cd "${3:?}" && pwd)
yxcomm=${4:?}
library=${5:?}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libdir=$(cd "$(dirname "$library")" && pwd)
case $lang in
  python)
    host=(env PYTHONPATH="$bindings/python" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3
          "$examples/python-host/host.py")
    ;;
  csharp)
    command -v mcs >/dev/null || { echo "examples: mcs not found (Debian package mono-mcs)"; exit 1; }
    mcs -nologo -warnaserror -out:"$work/Host.exe" "$examples/csharp-host/Host.cs" \
      "$bindings/dotnet/YxComm.cs" || exit 1
    host=(mono "$work/Host.exe")
    ;;
  pascal)
    command -v fpc >/dev/null || { echo "examples: fpc not found (Debian package fpc)"; exit 1; }
    fpc -v0 -Sew -FU"$work" -FE"$work" -Fu"$bindings/pascal" -Fl"$libdir" \
      "$examples/pascal-host/host.pas" >"$work/fpc.log" 2>&1 || { cat "$work/fpc.log"; exit 1; }
    host=(env LD_LIBRARY_PATH="$libdir" "$work/host")
    ;;
  *)
    echo "examples.sh: no example for $lang" >&2
    exit 2
    ;;
esac
# The hosts find the library as a user's would: by YXCOMM_LIBRARY (set by
# with-server.sh) or by the loader's path.
host_args=$work/host.args
printf '%s\0' "${host[@]}" >"$host_args"
check() {
  local out rc=0 text="hello from the $lang example"
  mapfile -d '' host <"$host_args"
  out=$(timeout 60 "${host[@]}" "$YXCOMM_TEST_DIR" SERVER "$text" 2>&1) || rc=$?
  echo "$out"
  [ "$rc" = 0 ] || { echo "examples: exit $rc"; return 1; }
  echo "$out" | grep -qx "answer part: code 7, ${#text} bytes: $text" || { echo "examples: not the answer"; return 1; }
  rc=0
  out=$(timeout 60 "${host[@]}" "$YXCOMM_TEST_DIR/no-such-dir" SERVER x 2>&1) || rc=$?
  echo "$out"
  [ "$rc" = 1 ] || { echo "examples: a missing directory: exit $rc, not 1"; return 1; }
  echo "$out" | grep -q "no-such-dir is missing or cannot be written" || { echo "examples: nothing said"; return 1; }
  echo "examples: $lang: 2 passed, 0 failed"
}
export -f check
export host_args lang
"$here/with-server.sh" "$yxcomm" "$library" -- bash -c check
