#!/usr/bin/env bash
# What scripts/dist made, taken as its users take it:
#  - the Debian package: its control data, files and soname; apt would
#    install it; unpacked into a scratch root, examples/linux-host builds
#    against it with CMake and with pkg-config and talks to its yxcomm;
#  - each zip: its files, the DLL stripped with its exports and version;
#    examples/windows-host built with MinGW against it (CMake and
#    pkg-config), and tests/dist/msvc_host.c compiled for the MSVC target and
#    linked by lld-link against its .lib with SAFESEH, all run under Wine
#    against the zip's DLL, talking to the Linux yxcomm in one directory.
# Prints one line per check and "yxstage: N passed, N failed".
#
# Usage: tests/dist/check-dist.sh DISTDIR
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
dist=$(cd "${1:?usage: check-dist.sh DISTDIR}" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -d "$work/wine" ] && WINEPREFIX=$work/wine timeout 20 wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0
# check NAME COMMAND...: runs the command, its output kept for a failure.
check() {
  local name=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    echo "dist: ok     $name"
    passed=$((passed + 1))
  else
    echo "dist: FAILED $name"
    sed 's/^/    /' "$work/check.log" | tail -n 40
    failed=$((failed + 1))
  fi
}
die() { echo "$*" >&2; return 1; }

version=$(sed -n 's/^project(yxcomm32 VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
deb=$dist/yxcomm32_${version}_${arch}.deb
echo "dist: checking version $version in $dist"

# ---------------------------------------------------------------- plain builds
# A configure with no options builds the product alone, where neither
# GoogleTest nor Google Benchmark is there to be found.
plain_build() {  # name, options...
  local dir=$work/plain-$1
  shift
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON "$@" && cmake --build "$dir" || return 1
  if [ -f "$dir/CTestTestfile.cmake" ] && grep -q "subdirs(\"tests\")" "$dir/CTestTestfile.cmake"; then
    die "the tests were configured"
  fi
}
check "build: a plain configure without the test packages (Linux)" plain_build linux
check "build: a plain configure with the toolchain file (Windows)" plain_build windows \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw32.cmake"

# ---------------------------------------------------------------- Debian package
deb_control() {
  [ "$(dpkg-deb -f "$deb" Package)" = yxcomm32 ] || die "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || die "version $(dpkg-deb -f "$deb" Version)"
  dpkg-deb -f "$deb" Depends | grep -q libc6 || die "no Depends on libc6: $(dpkg-deb -f "$deb" Depends)"
}
deb_files() {
  local list lib=usr/lib/$multiarch
  list=$(dpkg-deb -c "$deb" | awk '{print $6}')
  local want=(./usr/bin/yxcomm ./usr/include/yxcomm.h ./usr/include/yxcomm_host.h
    "./$lib/libyxcomm32.so.$version" "./$lib/libyxcomm32.so.$major" "./$lib/libyxcomm32.so"
    "./$lib/cmake/yxcomm32/yxcomm32Config.cmake" "./$lib/cmake/yxcomm32/yxcomm32ConfigVersion.cmake"
    "./$lib/pkgconfig/yxcomm32.pc")
  # The man page goes wherever the build installs it, when the sources have one.
  [ -f "$src/cli/yxcomm.1" ] && want+=(./usr/share/man/man1/yxcomm.1)
  local f missing=0
  for f in "${want[@]}"; do
    echo "$list" | grep -qx -e "$f" -e "$f.gz" || { echo "missing: $f"; missing=1; }
  done
  return $missing
}
root=$work/root
deb_unpack() { dpkg -x "$deb" "$root"; }
deb_soname() {
  local so
  so=$(readelf -d "$root/usr/lib/$multiarch/libyxcomm32.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$so" = "libyxcomm32.so.$major" ] || die "soname '$so'"
}
deb_apt() {
  # What `apt install ./yxcomm32_….deb` resolves, without installing it.
  apt-get install -s -y "$deb" | grep -q "^Inst yxcomm32 " || die "apt would not install it"
}
libpath=$root/usr/lib/$multiarch
serve_dir=$work/comm
start_server() {
  mkdir -p "$serve_dir"
  LD_LIBRARY_PATH=$libpath "$root/usr/bin/yxcomm" serve "$serve_dir" --scan 20 >"$work/serve.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q "serving" "$work/serve.log" 2>/dev/null && return 0; sleep 0.1; done
  cat "$work/serve.log"
  return 1
}
talk() {  # program args...: runs a Linux host against the server, checks the answer
  local out
  out=$(LD_LIBRARY_PATH=$libpath timeout 60 "$@") || die "host failed: $out"
  echo "$out"
  echo "$out" | grep -q "answer part: code 7" || die "no answer"
}
deb_cmake() {
  cmake -S "$src/examples/linux-host" -B "$work/host-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" &&
    cmake --build "$work/host-cmake" &&
    talk "$work/host-cmake/host" "$serve_dir" SERVER "hello through CMake"
}
deb_pkgconfig() {
  local pc="env PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$libpath/pkgconfig pkg-config"
  [ "$($pc --modversion yxcomm32)" = "$version" ] || die "pkg-config version $($pc --modversion yxcomm32)"
  # shellcheck disable=SC2046
  cc -o "$work/host-pc" "$src/examples/linux-host/host.c" $($pc --cflags --libs yxcomm32) &&
    talk "$work/host-pc" "$serve_dir" SERVER "hello through pkg-config"
}
deb_version() {
  local out
  out=$(LD_LIBRARY_PATH=$libpath "$root/usr/bin/yxcomm" --version 2>&1)
  echo "$out" | grep -qF "$version" || die "yxcomm --version says: $out"
}

check "deb: control data" deb_control
check "deb: files" deb_files
check "deb: unpacks" deb_unpack
check "deb: soname libyxcomm32.so.$major" deb_soname
check "deb: apt resolves its dependencies" deb_apt
check "deb: yxcomm serves from the package" start_server
check "deb: examples/linux-host with CMake" deb_cmake
check "deb: examples/linux-host with pkg-config" deb_pkgconfig
# yxcomm --version prints the one version, where the command has the option.
if LD_LIBRARY_PATH=$libpath "$root/usr/bin/yxcomm" --version >/dev/null 2>&1; then
  check "deb: yxcomm --version" deb_version
else
  echo "dist: skip   deb: yxcomm --version (this yxcomm has no --version)"
fi

# ---------------------------------------------------------------- zips
export WINEPREFIX=$work/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export YXCOMM_WINEPREFIX=$WINEPREFIX YXCOMM_WINEARCH=$WINEARCH
unset DISPLAY
wine_prefix() { timeout 180 wineboot -i >/dev/null 2>&1; }
winpath() { echo "Z:$1" | tr / '\\'; }
wine_talk() {  # exe args...: a Windows host against the Linux server
  local out
  out=$(timeout 90 "$src/tests/windows/wine-run.sh" "$@" 2>&1) || die "host failed: $out"
  echo "$out"
}
check "wine: a 64-bit prefix" wine_prefix

clang_bin=$(command -v clang-19 || command -v clang)
lld_bin=$(command -v lld-link-19 || command -v lld-link)
dlltool_bin=$(command -v llvm-dlltool-19 || command -v llvm-dlltool)
# Import libraries of the system DLLs the CRT-less host calls, made from
# their names by llvm-dlltool (GNU syntax; on x86 the symbols carry the
# stdcall decoration and the imported names do not).
system_libs() {  # bits, dir
  local bits=$1 dir=$2 machine=i386
  [ "$bits" = 64 ] && machine=i386:x86-64
  deco() { if [ "$bits" = 32 ]; then echo "  $1@$2"; else echo "  $1"; fi; }
  {
    echo "LIBRARY KERNEL32.dll"; echo EXPORTS
    deco GetStdHandle 4; deco WriteFile 20; deco GetCommandLineA 0; deco GetTickCount 0
    deco Sleep 4; deco ExitProcess 4
  } >"$dir/kernel32.def"
  { echo "LIBRARY USER32.dll"; echo EXPORTS; deco PeekMessageA 20; deco TranslateMessage 4; deco DispatchMessageA 4; } >"$dir/user32.def"
  "$dlltool_bin" -m $machine -k -d "$dir/kernel32.def" -l "$dir/kernel32.lib" &&
    "$dlltool_bin" -m $machine -k -d "$dir/user32.def" -l "$dir/user32.lib"
}

for bits in 32 64; do
  dll=YXCOMM$bits
  name=yxcomm32-$version-win$bits
  zip=$dist/$name.zip
  tree=$work/zip$bits/$name
  mingw=i686-w64-mingw32
  target=i686-pc-windows-msvc
  [ "$bits" = 64 ] && mingw=x86_64-w64-mingw32 && target=x86_64-pc-windows-msvc

  zip_files() {
    unzip -q "$zip" -d "$work/zip$bits" || return 1
    local f missing=0
    for f in README.txt bin/$dll.DLL include/yxcomm.h lib/$dll.lib lib/lib$dll.dll.a lib/$dll.def \
             lib/cmake/yxcomm32/yxcomm32Config.cmake lib/pkgconfig/yxcomm32.pc \
             docs/host-guide.md docs/protocol.md; do
      [ -f "$tree/$f" ] || { echo "missing: $f"; missing=1; }
    done
    grep -q "yxcomm32 $version" "$tree/README.txt" || { echo "README without the version"; missing=1; }
    return $missing
  }
  zip_dll() {
    local dump names def
    dump=$($mingw-objdump -p -h "$tree/bin/$dll.DLL")
    if echo "$dump" | grep -qE '\.debug_|\.stab'; then die "not stripped"; fi
    names=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\t\[ *[0-9]*\] //p' | sort)
    [ "$(echo "$names" | grep -c .)" = 15 ] || die "exports: $names"
    # The .def names what the DLL exports: on x86 Microsoft's syntax writes
    # the decorated names as they are.
    def=$(sed -n 's/^  \([_A-Za-z0-9@]*\)$/\1/p' "$tree/lib/$dll.def" | sort)
    [ "$names" = "$def" ] || die "the .def and the exports differ: $(diff <(echo "$names") <(echo "$def"))"
    if [ "$bits" = 32 ]; then
      echo "$names" | grep -qx '_YxCommCreate@8' || die "no _YxCommCreate@8"
    else
      echo "$names" | grep -qx 'YxCommCreate' || die "no YxCommCreate"
    fi
    # The version resource carries the one version.
    $mingw-windres -i "$tree/bin/$dll.DLL" -O rc 2>/dev/null |
      grep -q "FILEVERSION ${version//./, }, 0" || die "version resource"
    "$src/tests/windows/check_imports.sh" $mingw-objdump "$tree/bin/$dll.DLL" 6.0
  }
  zip_mingw_cmake() {
    local b=$work/mingw$bits
    cmake -S "$src/examples/windows-host" -B "$b" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw$bits.cmake" -DCMAKE_PREFIX_PATH="$tree" &&
      cmake --build "$b" && cp "$tree/bin/$dll.DLL" "$b/" &&
      wine_talk "$b/host.exe" "$(winpath "$serve_dir")" SERVER "hello from MinGW $bits" |
      tee /dev/stderr | grep -q "answer part: code 7, 19 bytes: hello from MinGW $bits"
  }
  zip_missing_dir() {
    # The README's fault: a missing directory must be said, not an exit 1
    # without a word.
    local out rc=0
    out=$(timeout 90 "$src/tests/windows/wine-run.sh" "$work/mingw$bits/host.exe" \
            "$(winpath "$work/no-such-dir")" SERVER "x" 2>&1) || rc=$?
    echo "$out"
    [ "$rc" = 1 ] || die "exit $rc, not 1"
    echo "$out" | grep -q "is missing or cannot be written" || die "nothing said"
  }
  zip_mingw_pkgconfig() {
    local b=$work/mingw-pc$bits flags
    mkdir -p "$b"
    flags=$(env PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$tree/lib/pkgconfig" pkg-config --cflags --libs yxcomm32) &&
      # shellcheck disable=SC2086
      $mingw-gcc -o "$b/host.exe" "$src/examples/windows-host/host.c" $flags -static-libgcc &&
      cp "$tree/bin/$dll.DLL" "$b/" &&
      wine_talk "$b/host.exe" "$(winpath "$serve_dir")" SERVER "pkg-config $bits" |
      tee /dev/stderr | grep -q "answer part: code 7, 13 bytes: pkg-config $bits"
  }
  zip_msvc() {
    local b=$work/msvc$bits safeseh=()
    mkdir -p "$b" "$work/msvc-comm$bits"
    system_libs "$bits" "$b" || return 1
    "$clang_bin" --target=$target -ffreestanding -fno-builtin -O0 -Wall -Werror \
      -I "$tree/include" -c "$src/tests/dist/msvc_host.c" -o "$b/msvc_host.obj" || return 1
    # lld-link's default on x86 is /safeseh: every input must carry its
    # table, as the .lib's short import members do.
    "$lld_bin" /nologo /entry:HostEntry /subsystem:console /nodefaultlib /machine:$([ "$bits" = 32 ] && echo x86 || echo x64) \
      /out:"$b/msvc_host.exe" "$b/msvc_host.obj" "$tree/lib/$dll.lib" "$b/kernel32.lib" "$b/user32.lib" || return 1
    if [ "$bits" = 32 ]; then
      # The MinGW import library is refused there: the link above took SAFESEH.
      if "$lld_bin" /nologo /entry:HostEntry /subsystem:console /nodefaultlib /machine:x86 \
           /out:"$b/mingw_lib.exe" "$b/msvc_host.obj" "$tree/lib/lib$dll.dll.a" "$b/kernel32.lib" "$b/user32.lib" \
           >"$b/safeseh.log" 2>&1; then
        die "linked with libYXCOMM32.dll.a under SAFESEH: SAFESEH was not in force"
      fi
      grep -qi safeseh "$b/safeseh.log" || { cat "$b/safeseh.log"; die "refused, but not for SAFESEH"; }
    fi
    $mingw-objdump -p "$b/msvc_host.exe" | grep -q "DLL Name: $dll.DLL" || die "the host does not import $dll.DLL"
    cp "$tree/bin/$dll.DLL" "$b/" &&
      wine_talk "$b/msvc_host.exe" "$(winpath "$work/msvc-comm$bits")" | tee /dev/stderr |
      grep -q "every export called, the answer came back"
  }
  check "win$bits: zip files" zip_files
  check "win$bits: $dll.DLL stripped, exports, .def, version, oldest Windows" zip_dll
  check "win$bits: examples/windows-host by MinGW with CMake, under Wine" zip_mingw_cmake
  check "win$bits: examples/windows-host says so when the directory is missing" zip_missing_dir
  check "win$bits: examples/windows-host by MinGW with pkg-config, under Wine" zip_mingw_pkgconfig
  check "win$bits: a host for the MSVC target linked by lld-link against $dll.lib, under Wine" zip_msvc
done

echo "yxstage: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
