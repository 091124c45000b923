#!/usr/bin/env bash
# Runs a binding's tests against `yxcomm serve` in a fresh directory.
#
# Usage: with-server.sh YXCOMM LIBRARY -- COMMAND...
# The server is socket SERVER, answers in parts of at most 1000 bytes and
# serves the files of a fresh folder holding sample.bin (40000 bytes:
# three parts of a fetch). The
# command gets YXCOMM_LIBRARY (the library's path), YXCOMM_TEST_DIR (the
# communication directory), YXCOMM_TEST_FILES (the served folder) and
# YXCOMM_TEST_YXCOMM (the yxcomm program); its status is the test's.
set -u
yxcomm=$1
library=$2
shift 2
[ "${1:-}" = -- ] && shift
if [ ! -f "$library" ]; then
  echo "bindings: the library is missing: looked for $library"
  exit 1
fi
library=$(cd "$(dirname "$library")" && pwd)/$(basename "$library")
if [ ! -x "$yxcomm" ]; then
  echo "bindings: yxcomm is missing: looked for $yxcomm"
  exit 1
fi
work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/comm" "$work/files"
seq 1 20000 | tr '\n' ' ' | head -c 40000 >"$work/files/sample.bin"
"$yxcomm" serve "$work/comm" --root "$work/files" --part-size 1000 --scan 20 >"$work/serve.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q serving "$work/serve.log" 2>/dev/null && break
  sleep 0.1
done
grep -q serving "$work/serve.log" || { echo "bindings: yxcomm serve did not start"; cat "$work/serve.log"; exit 1; }
export YXCOMM_LIBRARY=$library YXCOMM_TEST_DIR=$work/comm YXCOMM_TEST_FILES=$work/files \
  YXCOMM_TEST_YXCOMM=$yxcomm
timeout 240 "$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "--- yxcomm serve's log"
  cat "$work/serve.log"
fi
exit "$rc"
