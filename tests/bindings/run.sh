#!/usr/bin/env bash
# Builds one binding's tests and runs them against `yxcomm serve`
# (with-server.sh). Used by the Linux suite (the sources); any other copy
# of the bindings, an unpacked package's, runs alike.
#
# Usage: run.sh python|csharp|pascal BINDINGS YXCOMM LIBRARY
#   BINDINGS  a bindings/ folder; Python imports the yxcomm package from
#             $PYTHONPATH when it is set, else from BINDINGS/python
# A missing tool fails the run with the Debian package that brings it:
# a binding left untested must not pass for tested.
set -u
lang=${1:?usage: run.sh python|csharp|pascal BINDINGS YXCOMM LIBRARY}
bindings=${2:?}
yxcomm=${3:?}
library=${4:?}
here=$(cd "$(dirname "$0")" && pwd)
need() {  # program, Debian package
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "bindings: $1 not found (Debian package $2; scripts/deps.sh installs it)"
  exit 1
}
# Said before anything is built: a compiler's or a loader's own words would
# not tell where the library was looked for.
if [ ! -f "$library" ]; then
  echo "bindings: the library is missing: looked for $library"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $lang in
  python)
    # Debian's pytest belongs to the system's python3, which need not be the
    # first one on the PATH.
    python=/usr/bin/python3
    [ -x "$python" ] || { need python3 python3; python=$(command -v python3); }
    "$python" -c "import pytest" 2>/dev/null ||
      { echo "bindings: $python has no pytest (Debian package python3-pytest)"; exit 1; }
    "$python" -c "import mypy" 2>/dev/null ||
      { echo "bindings: $python has no mypy (Debian package python3-mypy)"; exit 1; }
    PYTHONPATH=${PYTHONPATH:-$bindings/python} PYTHONDONTWRITEBYTECODE=1 \
      "$here/with-server.sh" "$yxcomm" "$library" -- \
      "$python" -m pytest -q -p no:cacheprovider "$bindings/python/tests"
    ;;
  csharp)
    need mcs mono-mcs
    need mono mono-runtime
    mcs -nologo -warnaserror -target:library -out:"$work/YxComm.dll" "$bindings/dotnet/YxComm.cs" &&
      mcs -nologo -warnaserror -r:"$work/YxComm.dll" -out:"$work/YxCommTests.exe" \
        "$bindings/dotnet/tests/YxCommTests.cs" || exit 1
    "$here/with-server.sh" "$yxcomm" "$library" -- mono --debug "$work/YxCommTests.exe"
    ;;
  pascal)
    need fpc fpc
    libdir=$(dirname "$library")
    fpc -v0 -Sew -FU"$work" -FE"$work" -Fu"$bindings/pascal" -Fl"$libdir" \
      "$bindings/pascal/tests/yxcommtests.pas" >"$work/fpc.log" 2>&1 || { cat "$work/fpc.log"; exit 1; }
    LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
      "$here/with-server.sh" "$yxcomm" "$library" -- "$work/yxcommtests"
    ;;
  *)
    echo "run.sh: no binding $lang" >&2
    exit 2
    ;;
esac
