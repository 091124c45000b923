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
#  - the bindings: shipped in both, the package's copies byte for byte the
#    sources whose tests the Linux suite runs; the names they ask for are
#    the exports of the package's library and of each DLL;
#  - the systemd unit yxcomm-serve@.service: the package installed into an
#    overlay of this root, the unit verified and run under a systemd of its
#    own (tests/dist/check-unit.sh);
#  - the debug zips: the PDB the DLL's Debug directory names, by GUID and
#    age, and a symboliser that names an export's address through it;
#  - a host for the MSVC target configured through the zip's CMake package
#    with clang-cl and linked by lld-link under SAFESEH;
#  - examples/ in each zip, the sources' own, its C hosts built from the zip
#    (MinGW; clang-cl and lld-link) and run against yxcomm serve;
#  - the NuGet package: its layout, its libraries those of the zips, and the
#    C# example host run from the package's layout against yxcomm serve.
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
check_prefix=dist
# shellcheck source=tests/dist/checks.sh
. "$(dirname "$(realpath "$0")")/checks.sh"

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
    "./$lib/pkgconfig/yxcomm32.pc"
    ./usr/share/doc/yxcomm32/LICENSE ./usr/share/doc/yxcomm32/CHANGELOG.md
    ./usr/lib/python3/dist-packages/yxcomm/__init__.py
    ./usr/share/yxcomm32/bindings/dotnet/YxComm.cs ./usr/share/yxcomm32/bindings/pascal/yxcomm32.pas
    ./usr/share/yxcomm32/bindings/python/pyproject.toml
    "./usr/lib/systemd/system/yxcomm-serve@.service" ./usr/lib/sysusers.d/yxcomm32.conf
    ./usr/share/doc/yxcomm32/examples/serve-example.conf)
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

# The names a binding asks the loader for, as on 32-bit Windows (decorated)
# where bits is 32, else as exported on Linux and 64-bit Windows.
binding_names() {  # lang, bindings dir, bits
  local lang=$1 b=$2 bits=$3
  case $lang:$bits in
    pascal:32) sed -n "s/^  N_[A-Za-z]* = '\(_[A-Za-z]*@[0-9]*\)';/\1/p" "$b/pascal/yxcomm32.pas" ;;
    pascal:*) sed -n "s/^  N_[A-Za-z]* = '\(YxComm[A-Za-z]*\)';/\1/p" "$b/pascal/yxcomm32.pas" ;;
    csharp:32)
      sed -n 's/.*Bind<[A-Za-z]*>(module, "\(YxComm[A-Za-z]*\)", \([0-9]*\));.*/\1 \2/p' \
        "$b/dotnet/YxComm.cs" | awk '{ print "_" $1 "@" 4 * $2 }' ;;
    csharp:*) sed -n 's/.*Bind<[A-Za-z]*>(module, "\(YxComm[A-Za-z]*\)", [0-9]*);.*/\1/p' "$b/dotnet/YxComm.cs" ;;
    python:*)
      PYTHONPATH="$b/python" /usr/bin/python3 -c "
import yxcomm
for name, (_, args) in sorted(yxcomm._SIGNATURES.items()):
    print('_%s@%d' % (name, 4 * len(args)) if $bits == 32 else name)" ;;
  esac | sort
}

# The bindings the package ships are the sources' own, whose tests the
# Linux suite runs; Python's package where Debian's python3 imports it too.
deb_bindings_same() {
  diff -r -x __pycache__ "$src/bindings" "$root/usr/share/yxcomm32/bindings" &&
    diff -r -x __pycache__ "$src/bindings/python/yxcomm" "$root/usr/lib/python3/dist-packages/yxcomm"
}
# Every name a binding asks for is an export of the package's library.
deb_binding_names() {
  local exports lang names missing bad=0
  exports=$(nm -D --defined-only "$libpath/libyxcomm32.so.$version" | awk '{ print $3 }' | sort)
  for lang in pascal csharp python; do
    names=$(binding_names $lang "$root/usr/share/yxcomm32/bindings" 64)
    [ -n "$names" ] || { echo "$lang: no names found"; bad=1; }
    missing=$(comm -23 <(echo "$names") <(echo "$exports"))
    [ -z "$missing" ] || { echo "$lang asks for names the library does not export: $missing"; bad=1; }
  done
  return $bad
}

check "deb: control data" deb_control
check "deb: files" deb_files
check "deb: unpacks" deb_unpack
check "deb: soname libyxcomm32.so.$major" deb_soname
check "deb: apt resolves its dependencies" deb_apt
check "deb: yxcomm serves from the package" start_server
check "deb: examples/linux-host with CMake" deb_cmake
check "deb: examples/linux-host with pkg-config" deb_pkgconfig
check "deb: the bindings are the sources' own, byte for byte" deb_bindings_same
check "deb: the C#, Python and Pascal bindings ask for the library's exports" deb_binding_names
# The systemd unit, installed and run for real where this runs as root.
deb_unit() {
  local rc=0
  "$src/tests/dist/check-unit.sh" "$deb" || rc=$?
  [ "$rc" = 77 ] && echo "dist: cannot run the unit here" >&2
  return $rc
}
check "deb: yxcomm-serve@.service installed, verified, run under systemd (tests/dist/check-unit.sh)" deb_unit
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
# The LLVM tools of the MSVC-style CMake consumer and of the PDB checks.
llvm_tool() {  # name: the newest one installed
  command -v "$1-19" || command -v "$1" || ls /usr/lib/llvm-*/bin/"$1" 2>/dev/null | sort -V | tail -n 1
}
clang_cl_bin=$(llvm_tool clang-cl)
llvm_lib_bin=$(llvm_tool llvm-lib)
llvm_rc_bin=$(llvm_tool llvm-rc)
llvm_mt_bin=$(llvm_tool llvm-mt)
pdbutil_bin=$(llvm_tool llvm-pdbutil)
symbolizer_bin=$(llvm_tool llvm-symbolizer)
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
  {
    echo "LIBRARY USER32.dll"; echo EXPORTS
    deco PeekMessageA 20; deco TranslateMessage 4; deco DispatchMessageA 4; deco MsgWaitForMultipleObjects 20
  } >"$dir/user32.def"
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
    for f in README.txt bin/$dll.DLL bin/yxcomm.exe include/yxcomm.h lib/$dll.lib lib/lib$dll.dll.a lib/$dll.def \
             lib/cmake/yxcomm32/yxcomm32Config.cmake lib/pkgconfig/yxcomm32.pc \
             docs/host-guide.md docs/protocol.md LICENSE CHANGELOG.md \
             bindings/dotnet/YxComm.cs bindings/pascal/yxcomm32.pas bindings/python/pyproject.toml \
             bindings/python/yxcomm/__init__.py bindings/python/yxcomm-$version-py3-none-any.whl; do
      [ -f "$tree/$f" ] || { echo "missing: $f"; missing=1; }
    done
    grep -q "yxcomm32 $version" "$tree/README.txt" || { echo "README without the version"; missing=1; }
    grep -q "MIT License" "$tree/LICENSE" || { echo "LICENSE is not the MIT licence"; missing=1; }
    grep -q "^## $version" "$tree/CHANGELOG.md" || { echo "CHANGELOG.md has no $version"; missing=1; }
    # The wheel is pure Python and carries the package.
    unzip -l "$tree/bindings/python/yxcomm-$version-py3-none-any.whl" | grep -q " yxcomm/__init__.py$" ||
      { echo "the wheel lacks yxcomm/__init__.py"; missing=1; }
    return $missing
  }
  zip_readme_columns() {
    # Every entry of "What is here" starts its description in one column.
    local columns
    columns=$(sed -n '/^What is here/,/^$/p' "$tree/README.txt" |
      awk 'match($0, /^  [^ ]+   */) { print RLENGTH }' | sort -u)
    echo "description columns: $columns"
    [ "$(echo "$columns" | grep -c .)" = 1 ] || die "README.txt: the descriptions start in columns $columns"
  }
  zip_binding_names() {
    # The names each binding asks the loader for, on this DLL's Windows.
    local exports lang names bad=0
    exports=$(sed -n 's/^  \([_A-Za-z0-9@]*\)$/\1/p' "$tree/lib/$dll.def" | sort)
    for lang in pascal csharp python; do
      names=$(binding_names $lang "$tree/bindings" "$bits")
      if [ "$names" != "$exports" ]; then
        echo "$lang asks for other names: $(diff <(echo "$exports") <(echo "$names") | grep '^[<>]' | tr '\n' ' ')"
        bad=1
      fi
    done
    return $bad
  }
  zip_debug() {
    # (check's own "name" hides the zip's here)
    local base_name=yxcomm32-$version-win$bits-debug
    local dz=$dist/$base_name.zip dtree=$work/debug$bits/$base_name record guid age pdbsum
    unzip -q "$dz" -d "$work/debug$bits" || return 1
    for f in bin/$dll.pdb bin/$dll.map bin/$dll.debug LICENSE; do
      [ -f "$dtree/$f" ] || die "the debug zip lacks $f" || return 1
    done
    # The stripped DLL's Debug directory names the PDB, whose GUID and age
    # are the record's.
    record=$($mingw-objdump -p "$tree/bin/$dll.DLL" | grep "format RSDS") || die "no CodeView record in $dll.DLL" || return 1
    echo "$record"
    echo "$record" | grep -q "pdb $dll.pdb)" || die "the record names another PDB" || return 1
    guid=$(echo "$record" | sed -n 's/.*signature \([0-9a-f]*\) age \([0-9]*\).*/\1 \2/p')
    pdbsum=$("$pdbutil_bin" dump -summary "$dtree/bin/$dll.pdb")
    age=$(echo "$pdbsum" | sed -n 's/^ *Age: //p')
    pdbsum=$(echo "$pdbsum" | sed -n 's/^ *GUID: {\(.*\)}/\1/p' | tr -d - | tr 'A-F' 'a-f')
    [ "$guid" = "$pdbsum $age" ] || die "the DLL's record ($guid) and the PDB ($pdbsum $age) differ" || return 1
    # A symboliser names an export's address from the PDB beside the DLL,
    # and cannot without it.
    local sym=$work/sym$bits base address export=YxCommCreate
    mkdir -p "$sym"
    cp "$tree/bin/$dll.DLL" "$sym/"
    base=$($mingw-objdump -p "$sym/$dll.DLL" | sed -n 's/^ImageBase[[:space:]]*//p')
    address=$($mingw-objdump -p "$sym/$dll.DLL" | awk -v want="$export" '
      /Export Address Table -- Ordinal Base/ { table = 1; next }
      table && /Export RVA/ { gsub(/[\[\]+]/, " "); rva[n++] = $4 }
      /\[Ordinal\/Name Pointer\] Table/ { table = 0; names = 1; next }
      names && NF == 0 { names = 0 }
      names && ($NF == want || $NF == "_" want "@8") { gsub(/[\[\]]/, " "); print rva[$1]; exit }')
    [ -n "$address" ] || die "no address for $export" || return 1
    address=$(printf '0x%x' $((0x$base + 0x$address)))
    if (cd "$sym" && "$symbolizer_bin" --obj="$dll.DLL" "$address") | grep -q "^$export"; then
      die "symbolised without the PDB: the DLL is not stripped" || return 1
    fi
    cp "$dtree/bin/$dll.pdb" "$sym/"
    (cd "$sym" && "$symbolizer_bin" --obj="$dll.DLL" "$address") | tee /dev/stderr | grep -q "^$export" ||
      die "the PDB does not name $address" || return 1
    # The DWARF file and the map file belong to the same DLL.
    $mingw-objdump -h "$dtree/bin/$dll.debug" | grep -q "\.debug_info" || die "no DWARF in $dll.debug" || return 1
    grep -q "YxCommCreate" "$dtree/bin/$dll.map" || die "the map file has no YxCommCreate"
  }
  msvc_toolchain() {  # dir: clang-cl and lld-link for this zip's target, and the system libraries
    local b=$1 processor=X86
    [ "$bits" = 64 ] && processor=AMD64
    mkdir -p "$b"
    system_libs "$bits" "$b" || return 1
    cat >"$b/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $clang_cl_bin)
set(CMAKE_C_COMPILER_TARGET $target)
set(CMAKE_LINKER $lld_bin)
set(CMAKE_AR $llvm_lib_bin)
set(CMAKE_RC_COMPILER $llvm_rc_bin)
set(CMAKE_MT $llvm_mt_bin)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
TOOLCHAIN
  }
  zip_msvc_cmake() {
    # The zip's CMake package chooses the .lib for an MSVC-style toolchain:
    # without it lld-link's default SAFESEH refuses the link.
    local b=$work/msvc-cmake$bits
    mkdir -p "$work/msvc-cmake-comm$bits"
    msvc_toolchain "$b" || return 1
    cmake -S "$src/tests/dist/msvc-cmake" -B "$b/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$b/toolchain.cmake" -DCMAKE_PREFIX_PATH="$tree" \
      -DCMAKE_C_STANDARD_LIBRARIES="$b/kernel32.lib $b/user32.lib" | tee "$b/configure.log" || return 1
    grep -q "yxcomm32 import library: $tree/lib/$dll.lib" "$b/configure.log" || die "the package chose another import library" || return 1
    cmake --build "$b/build" -v | tee "$b/build.log" || return 1
    if grep -qi "safeseh:no" "$b/build.log"; then die "linked with /safeseh:no" || return 1; fi
    cp "$tree/bin/$dll.DLL" "$b/build/" &&
      wine_talk "$b/build/msvc_host.exe" "$(winpath "$work/msvc-cmake-comm$bits")" | tee /dev/stderr |
      grep -q "every export called, the answer came back"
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
    local rc
    rc=$($mingw-windres -i "$tree/bin/$dll.DLL" -O rc 2>/dev/null)
    echo "$rc" | grep -q "FILEVERSION ${version//./, }, 0" || die "version resource"
    echo "$rc" | grep -q 'VALUE "CompanyName", "[^"]' || die "no CompanyName in the version resource"
    echo "$rc" | grep -q 'VALUE "LegalCopyright", "Copyright' || die "no LegalCopyright in the version resource"
    "$src/tests/windows/check_imports.sh" $mingw-objdump "$tree/bin/$dll.DLL" 6.0
  }
  zip_yxcomm() {
    # yxcomm.exe stands alone: the library and the run-times linked in, no
    # DLL but the system's; stripped; and it answers the Linux yxcomm.
    local dump dlls out
    dump=$($mingw-objdump -p -h "$tree/bin/yxcomm.exe")
    if echo "$dump" | grep -qE '\.debug_|\.stab'; then die "not stripped"; fi
    dlls=$(echo "$dump" | sed -n 's/^\tDLL Name: //p' | tr a-z A-Z | sort | tr '\n' ' ')
    echo "imports: $dlls"
    for d in $dlls; do
      case $d in KERNEL32.DLL | USER32.DLL | ADVAPI32.DLL | MSVCRT.DLL) ;; *) die "imports $d" ;; esac
    done
    out=$(timeout 90 "$src/tests/windows/wine-run.sh" "$tree/bin/yxcomm.exe" --version 2>&1)
    [ "$out" = "yxcomm $version" ] || die "--version: $out"
    wine_talk "$tree/bin/yxcomm.exe" request "$(winpath "$serve_dir")" SERVER --kind 7 \
      --data "hello from yxcomm.exe $bits" | tee /dev/stderr |
      grep -q "text \"hello from yxcomm.exe $bits\""
  }
  zip_mingw_cmake() {
    local b=$work/mingw$bits
    cmake -S "$tree/examples/windows-host" -B "$b" -G Ninja \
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
  zip_own_toolchain() {
    # A hand-written MinGW toolchain file, as users write them: packages
    # only under its find root. CMAKE_PREFIX_PATH does not reach the zip
    # there, -Dyxcomm32_DIR does (README.txt says so).
    local b=$work/own$bits
    mkdir -p "$b"
    cat >"$b/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER $mingw-gcc-posix)
set(CMAKE_RC_COMPILER $mingw-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$mingw)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
    if cmake -S "$src/examples/windows-host" -B "$b/prefix" -G Ninja \
         -DCMAKE_TOOLCHAIN_FILE="$b/toolchain.cmake" -DCMAKE_PREFIX_PATH="$tree" >"$b/prefix.log" 2>&1; then
      die "found through CMAKE_PREFIX_PATH: README.txt's advice is needless" || return 1
    fi
    grep -q "yxcomm32" "$b/prefix.log" || { cat "$b/prefix.log"; die "failed, but not for the package"; } || return 1
    cmake -S "$src/examples/windows-host" -B "$b/dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$b/toolchain.cmake" \
      -Dyxcomm32_DIR="$tree/lib/cmake/yxcomm32" && cmake --build "$b/dir" || return 1
    $mingw-objdump -p "$b/dir/host.exe" | grep -q "DLL Name: $dll.DLL" || die "the host does not import $dll.DLL"
  }
  zip_mingw_pkgconfig() {
    local b=$work/mingw-pc$bits flags
    mkdir -p "$b"
    flags=$(env PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$tree/lib/pkgconfig" pkg-config --cflags --libs yxcomm32) &&
      # shellcheck disable=SC2086
      $mingw-gcc -o "$b/host.exe" "$tree/examples/windows-host/host.c" $flags -static-libgcc &&
      cp "$tree/bin/$dll.DLL" "$b/" &&
      wine_talk "$b/host.exe" "$(winpath "$serve_dir")" SERVER "pkg-config $bits" |
      tee /dev/stderr | grep -q "answer part: code 7, 13 bytes: pkg-config $bits"
  }
  zip_examples() {
    # The sources' own, whose Python, C# and Pascal hosts the Linux suite
    # runs; every language has its host.
    diff -r -x linux-host -x __pycache__ "$src/examples" "$tree/examples" || return 1
    local f missing=0
    for f in windows-host/host.c windows-host/CMakeLists.txt msvc-host/host.c msvc-host/CMakeLists.txt \
             csharp-host/Host.cs python-host/host.py pascal-host/host.pas; do
      [ -f "$tree/examples/$f" ] || { echo "missing: examples/$f"; missing=1; }
    done
    return $missing
  }
  zip_msvc_example() {
    # examples/msvc-host from the zip, as a Microsoft-style toolchain builds
    # it through the zip's CMake package, against yxcomm serve.
    local b=$work/msvc-example$bits
    msvc_toolchain "$b" || return 1
    # lld-link finds kernel32.lib and user32.lib, as link.exe does, by LIB.
    LIB=$b cmake -S "$tree/examples/msvc-host" -B "$b/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$b/toolchain.cmake" -DCMAKE_PREFIX_PATH="$tree" \
      -DCMAKE_C_STANDARD_LIBRARIES= &&
      LIB=$b cmake --build "$b/build" &&
      cp "$tree/bin/$dll.DLL" "$b/build/" &&
      wine_talk "$b/build/host.exe" "$(winpath "$serve_dir")" SERVER "hello from MSVC $bits" |
      tee /dev/stderr | grep -q "answer part: code 7, 18 bytes: hello from MSVC $bits"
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
  check "win$bits: zip files, LICENSE, CHANGELOG.md, the bindings and the wheel" zip_files
  check "win$bits: README.txt in columns" zip_readme_columns
  check "win$bits: the C#, Python and Pascal bindings ask for $dll.DLL's export names" zip_binding_names
  check "win$bits: the debug zip: the PDB that $dll.DLL names, the map file, the DWARF" zip_debug
  check "win$bits: $dll.DLL stripped, exports, .def, version, oldest Windows" zip_dll
  check "win$bits: examples/ for C (MinGW and Microsoft tools), C#, Python and Pascal, the sources' own" zip_examples
  check "win$bits: bin/yxcomm.exe alone, stripped, asks the Linux yxcomm serve" zip_yxcomm
  check "win$bits: examples/windows-host by MinGW with CMake, under Wine" zip_mingw_cmake
  check "win$bits: examples/windows-host says so when the directory is missing" zip_missing_dir
  check "win$bits: examples/windows-host by MinGW with pkg-config, under Wine" zip_mingw_pkgconfig
  check "win$bits: one's own MinGW toolchain file finds the package by -Dyxcomm32_DIR" zip_own_toolchain
  check "win$bits: a host for the MSVC target linked by lld-link against $dll.lib, under Wine" zip_msvc
  check "win$bits: the MSVC-target host through find_package(yxcomm32) with clang-cl and lld-link, under Wine" zip_msvc_cmake
  check "win$bits: examples/msvc-host by clang-cl and lld-link with CMake, against yxcomm serve under Wine" zip_msvc_example
done

# ---------------------------------------------------------------- NuGet
nupkg=$dist/YxComm.$version.nupkg
nuget_files() {
  local tree=$work/nuget f missing=0 manifest
  rm -rf "$tree"
  unzip -q "$nupkg" -d "$tree" || return 1
  for f in YxComm.nuspec lib/net45/YxComm.dll runtimes/win-x86/native/YXCOMM32.DLL \
           runtimes/win-x64/native/YXCOMM64.DLL runtimes/linux-x64/native/libyxcomm32.so LICENSE; do
    [ -f "$tree/$f" ] || { echo "missing: $f"; missing=1; }
  done
  manifest=$(cat "$tree/YxComm.nuspec")
  echo "$manifest" | grep -q "<id>YxComm</id>" || { echo "the package's manifest has another id"; missing=1; }
  echo "$manifest" | grep -q "<version>$version</version>" ||
    { echo "the package's manifest has another version"; missing=1; }
  # The project file packs the same package, of the same version.
  grep -q "<Version>$version</Version>" "$src/bindings/dotnet/YxComm.csproj" &&
    grep -q "<PackageId>YxComm</PackageId>" "$src/bindings/dotnet/YxComm.csproj" &&
    grep -q "<NuspecFile>YxComm.nuspec</NuspecFile>" "$src/bindings/dotnet/YxComm.csproj" ||
    { echo "YxComm.csproj is not the project of the package's manifest"; missing=1; }
  # The libraries are the zips' and a Linux build of this version.
  cmp "$tree/runtimes/win-x86/native/YXCOMM32.DLL" "$work/zip32/yxcomm32-$version-win32/bin/YXCOMM32.DLL" &&
    cmp "$tree/runtimes/win-x64/native/YXCOMM64.DLL" "$work/zip64/yxcomm32-$version-win64/bin/YXCOMM64.DLL" ||
    missing=1
  readelf -d "$tree/runtimes/linux-x64/native/libyxcomm32.so" | grep -q "SONAME.*\[libyxcomm32.so.$major\]" ||
    { echo "libyxcomm32.so: another soname"; missing=1; }
  return $missing
}
nuget_consumer() {
  # A program as the package lays it out: the assembly beside it, the
  # library under runtimes/linux-x64/native/, no YXCOMM_LIBRARY and no
  # LD_LIBRARY_PATH. The C# example host, against the package's yxcomm.
  local app=$work/nuget-app out
  mkdir -p "$app/runtimes/linux-x64/native"
  cp "$work/nuget/lib/net45/YxComm.dll" "$app/" &&
    cp "$work/nuget/runtimes/linux-x64/native/libyxcomm32.so" "$app/runtimes/linux-x64/native/" &&
    mcs -nologo -warnaserror -r:"$app/YxComm.dll" -out:"$app/Host.exe" "$src/examples/csharp-host/Host.cs" ||
    return 1
  out=$(cd / && env -u YXCOMM_LIBRARY -u LD_LIBRARY_PATH timeout 60 mono "$app/Host.exe" "$serve_dir" SERVER \
          "hello through NuGet" 2>&1) || die "the host failed: $out" || return 1
  echo "$out"
  echo "$out" | grep -qx "answer part: code 7, 19 bytes: hello through NuGet" || die "no answer"
}
check "nuget: YxComm.$version.nupkg: the assembly, runtimes/{win-x86,win-x64,linux-x64}/native, the nuspec" nuget_files
check "nuget: the C# example host from the package's layout finds its library, against yxcomm serve" nuget_consumer

echo "yxstage: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
