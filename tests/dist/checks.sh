# Sourced by the dist checks: check NAME COMMAND... runs the command, says
# "PREFIX: ok NAME" or "PREFIX: FAILED NAME" with the end of its output,
# and counts both. The script sets check_prefix and work (a scratch
# directory) before it calls check.
passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    echo "$check_prefix: ok     $name"
    passed=$((passed + 1))
  else
    echo "$check_prefix: FAILED $name"
    sed 's/^/    /' "$work/check.log" | tail -n 40
    failed=$((failed + 1))
  fi
}
die() { echo "$*" >&2; return 1; }
