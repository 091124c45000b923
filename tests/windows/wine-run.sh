#!/bin/sh
# Runs a Windows program of the build under Wine: the emulator CMake and
# ctest put in front of every test program of the Windows build.
#
# The prefix and the display come from the environment the Windows test
# stage sets up (YXCOMM_WINEPREFIX, YXCOMM_WINEARCH, DISPLAY); the folder
# that holds the DLL (YXCOMM32.DLL or YXCOMM64.DLL) is found above the
# program and put on the program's path.
#
# Wine starts its own helper processes (services, the desktop) from
# whichever program needs them first, and they live on with that program's
# descriptors. So the program's output goes through files here, never
# straight into the caller's pipe, which a helper would otherwise keep
# open after the program has ended (and ctest would wait for it).
program=$1
dir=$(cd "$(dirname "$program")" && pwd)
dlldir=$dir
hasdll() { [ -f "$1/YXCOMM32.DLL" ] || [ -f "$1/YXCOMM64.DLL" ]; }
while [ "$dlldir" != / ] && ! hasdll "$dlldir"; do dlldir=$(dirname "$dlldir"); done
hasdll "$dlldir" || dlldir=$dir

export WINEPREFIX="${YXCOMM_WINEPREFIX:-$dlldir/wine-prefix}"
# A 64-bit prefix runs 32-bit programs as well.
export WINEARCH="${YXCOMM_WINEARCH:-win32}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No .NET or HTML engine: nothing here needs them, and without this Wine
# offers to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="Z:$(printf '%s' "$dlldir" | tr / '\\')"

out=$(mktemp) && err=$(mktemp) || exit 125
# Under load Wine now and then fails to start the program at all ("could
# not be started", the program never ran): only that is tried again.
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null' INT TERM HUP
for attempt in 1 2 3; do
  wine "$@" </dev/null >"$out" 2>"$err" &
  pid=$!
  wait "$pid"
  rc=$?
  [ "$rc" -ne 0 ] && grep -qs "Application could not be started" "$out" "$err" || break
  echo "wine-run: Wine could not start $program (attempt $attempt), trying again" >&2
  sleep 1
done
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$rc"
