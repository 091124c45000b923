#!/usr/bin/env bash
# The Windows build: YXCOMM32.DLL cross-compiled with MinGW-w64 (i686), and
# the test suite cross-compiled and run under Wine inside a virtual X
# display, with one fresh Wine prefix for the run. Installs the cross
# compiler, Wine (i386) and Xvfb when they are missing.
#
# With --64: YXCOMM64.DLL (x86_64) and, under 64-bit Wine, the tests of
# what the bitness changes: the DLL (its exports, calling convention,
# resources), the Win32 backend, whose handles, window and dialog
# procedures, timers and overlapped reads change size, the change wake
# through the library (the Wake tests: the backend's watch has no test of
# its own) and the exchanges between a 64-bit, a 32-bit (its peer is
# built too) and a Linux host through one directory. The library above the
# backend uses fixed-size integers only: the 32-bit suite and the Linux one
# (64-bit pointers) cover it.
#
# Usage: scripts/test-windows.sh [--64] [build dir [ctest options...]]
#        (default build/ci-windows, with --64 build/ci-windows64)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
bits=32
if [ "${1:-}" = --64 ]; then bits=64; shift; fi
default=build/ci-windows
[ "$bits" = 64 ] && default=build/ci-windows64
dir=$(mkdir -p "${1:-$default}" && cd "${1:-$default}" && pwd)
[ $# -gt 0 ] && shift
jobs=${YXCOMM_JOBS:-$(nproc)}

say() { echo "windows: $*"; }
fail() { echo "windows: $*" >&2; exit 1; }

# ---------------------------------------------------------------- packages
need=()
command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686 binutils-mingw-w64-i686)
if [ "$bits" = 64 ]; then
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
  dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q "install ok installed" || need+=(wine64)
fi
command -v Xvfb >/dev/null || need+=(xvfb)
dpkg-query -W -f='${Status}' wine 2>/dev/null | grep -q "install ok installed" || need+=(wine)
dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed" || need+=(wine32:i386)
if [ ${#need[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || fail "missing packages: ${need[*]} (run as root, or install them with apt-get)"
  say "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386 || fail "cannot add the i386 architecture for wine32"
  fi
  apt-get update -qq >/dev/null || fail "apt-get update failed"
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null \
    || fail "apt-get install ${need[*]} failed"
fi
[ -d /usr/src/googletest ] || "$src/scripts/deps.sh" googletest || fail "cannot install googletest's source"

# ---------------------------------------------------------------- build
# GoogleTest for Windows, built once per build dir and architecture.
gtest_for() {  # toolchain, install prefix
  if [ ! -f "$2/lib/cmake/GTest/GTestConfig.cmake" ]; then
    say "building GoogleTest for Windows ($(basename "$1" .cmake))"
    cmake -S /usr/src/googletest -B "$2.build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$1" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$2" -Dgtest_disable_pthreads=ON >/dev/null
    cmake --build "$2.build" -j "$jobs" >/dev/null
    cmake --install "$2.build" >/dev/null
  fi
}
windows_build() {  # toolchain, GoogleTest prefix, build dir, extra options...
  local toolchain=$1 gtest=$2 build=$3
  shift 3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYXCOMM_TESTS=ON -DYXCOMM_BENCH=OFF \
    -DGTest_DIR="$gtest/lib/cmake/GTest" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$src/tests/windows/wine-run.sh" \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST "$@" >/dev/null
}

linux_extra=()
if [ "$bits" = 64 ]; then
  toolchain=$src/cmake/toolchain-mingw64.cmake
  # The 32-bit peer of the three-way exchanges.
  gtest_for "$src/cmake/toolchain-mingw32.cmake" "$dir/deps32"
  say "building YXCOMM32.DLL and its exchange peer"
  windows_build "$src/cmake/toolchain-mingw32.cmake" "$dir/deps32" "$dir/build32"
  cmake --build "$dir/build32" -j "$jobs" --target yxpeer
  linux_extra+=(-DYXCOMM_WINDOWS32_BUILD="$dir/build32")
  dllname=YXCOMM64.DLL
else
  toolchain=$src/cmake/toolchain-mingw32.cmake
  dllname=YXCOMM32.DLL
fi
gtest_for "$toolchain" "$dir/deps"
say "building $dllname and the tests"
windows_build "$toolchain" "$dir/deps" "$dir/build" -DYXCOMM_LINUX_BUILD="$dir/linux"
cmake --build "$dir/build" -j "$jobs"

# The Linux half of the exchanges between a Linux and a Windows host: its
# tests are run with the Windows suite.
cmake -S "$src" -B "$dir/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYXCOMM_TESTS=ON -DYXCOMM_BENCH=OFF \
  -DYXCOMM_WINDOWS_BUILD="$dir/build" "${linux_extra[@]}" >/dev/null
cmake --build "$dir/linux" -j "$jobs" --target yxpeer yxwin_cross yxcomm

# ---------------------------------------------------------------- Wine
export YXCOMM_WINEPREFIX=$dir/wine-prefix
export YXCOMM_WINEARCH=win$bits
export WINEPREFIX=$YXCOMM_WINEPREFIX WINEARCH=$YXCOMM_WINEARCH WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
xvfb_pid=
anchor_pid=
cleanup() {
  [ -n "$anchor_pid" ] && kill "$anchor_pid" 2>/dev/null || true
  WINEPREFIX=$YXCOMM_WINEPREFIX timeout 20 wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# A virtual display of our own: the wait dialog and the message boxes are
# real windows.
displayfile=$dir/xvfb.display
rm -f "$displayfile"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfile" 2>"$dir/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
[ -s "$displayfile" ] || fail "Xvfb did not start (see $dir/xvfb.log)"
export DISPLAY=":$(head -n1 "$displayfile")"

say "making a fresh Wine prefix"
start=$SECONDS
rm -rf "$YXCOMM_WINEPREFIX"
timeout 180 wineboot -i >/dev/null 2>&1 || fail "wineboot could not make the prefix"
# Unmanaged windows: with no window manager on the display, Wine otherwise
# waits two seconds for one at every window that closes.
timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 \
  || fail "cannot configure the Wine prefix"
timeout 60 wineserver -w || true
say "prefix ready in $((SECONDS - start)) s"
# One server for the whole run, instead of one started by each program,
# and a first program through it before the clock of any test runs.
WINEPREFIX=$YXCOMM_WINEPREFIX wineserver -p
timeout 120 "$src/tests/windows/wine-run.sh" "$dir/build/tests/windows/windows_dll_tests.exe" \
  --gtest_list_tests >/dev/null || fail "a test program does not start under Wine"
# Wine's helper processes are brought up by this one and stay up with it,
# instead of coming and going with the tests.
"$src/tests/windows/wine-run.sh" "$dir/build/tests/windows/yxwin_anchor.exe" 120 >/dev/null 2>&1 &
anchor_pid=$!
sleep 2

# ---------------------------------------------------------------- tests
only=()
if [ "$bits" = 64 ]; then
  # The library's own tests above the backend: the same code as in the
  # 32-bit run. A suite added elsewhere runs here too.
  only=(-E '^(Cases/ConfigTable|Cases/ClaimsInOneWalk|Cases/RefusedPart|Config|DirTableTest|PathHelpers|Carbon|Layout|Names|Writer|Cleanup|Probe|AnswerWait|EachFlag/Reentrancy|ReentrancyCount|Exchange|FirstRequestId|Intake|IntakeWithCopies|Scan|Send|Socket)\.')
fi
say "running the suite under Wine"
ctest --test-dir "$dir/build" -j "$jobs" --output-on-failure --timeout 180 "${only[@]}" "$@"
say "yxcomm.exe against the Linux yxcomm"
timeout 600 "$src/tests/windows/cli_wine.sh" "$dir/build/cli/yxcomm.exe" "$dir/linux/cli/yxcomm"
