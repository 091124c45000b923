#!/usr/bin/env bash
# The DLL runs on the oldest Windows it names: its header says that
# version, and every function it imports is one that version has. The list
# (oldest-windows.txt) holds each function the DLL may import with the
# Windows version that brought it; a function missing from the list fails
# the check until its version has been looked up and entered.
#
# Usage: check_imports.sh OBJDUMP DLL OLDEST (e.g. 6.0)
set -euo pipefail
objdump=$1 dll=$2 oldest=$3
list=$(dirname "$0")/oldest-windows.txt
dump=$("$objdump" -p "$dll")
fail=0

# The header: operating system and subsystem version.
for field in OSystem Subsystem; do
  major=$(echo "$dump" | sed -n "s/^Major${field}Version[[:space:]]*//p")
  minor=$(echo "$dump" | sed -n "s/^Minor${field}Version[[:space:]]*//p")
  if [ "$major.$minor" != "$oldest" ]; then
    echo "header: ${field}Version is $major.$minor, not $oldest"
    fail=1
  fi
done

# version a.b <= c.d
not_after() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -t. -k1,1n -k2,2n | head -n1)" = "$1" ]; }

count=0
while read -r dllname function; do
  count=$((count + 1))
  entry=$(awk -v d="$dllname" -v f="$function" 'tolower($1) == tolower(d) && $2 == f {print $3}' "$list")
  if [ -z "$entry" ]; then
    echo "import $dllname $function: not in $(basename "$list")"
    fail=1
  elif ! not_after "$entry" "$oldest"; then
    echo "import $dllname $function: came with Windows $entry, after $oldest"
    fail=1
  fi
done < <(echo "$dump" | awk '/DLL Name:/ {dll = $3} /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ {print dll, $3}')
[ "$count" -gt 0 ] || { echo "no imports read from $dll"; exit 1; }
[ "$fail" -eq 0 ] || exit 1
echo "imports: $count functions, all in Windows $oldest; header says $oldest"
