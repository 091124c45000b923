#!/usr/bin/env bash
# Every libFuzzer harness for a bounded time over its seed corpus (kept
# inputs, regressions included, run first). Fails on any finding.
# FUZZ_SECONDS sets the time per harness (default 8).
set -u
cd "$(dirname "$0")/../.."
scripts/deps.sh clang libclang-rt-14-dev || exit 1
seconds=${FUZZ_SECONDS:-8}
dir=$(fuzz/build.sh build/fuzz) || { echo "fuzz: build failed"; echo "yxstage: 0 passed, 1 failed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0
failed=0
for bin in "$dir"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=fuzz/corpus/$name
  mkdir -p "$work/$name/new" "$work/$name/art"
  [ -d "$corpus" ] || corpus=$work/$name/new
  # New inputs go to the scratch directory; the kept corpus is only read.
  # Each input runs in a fresh temporary directory where the harness needs one.
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/$name/art/" "$work/$name/new" "$corpus" >"$work/$name.log" 2>&1; then
    execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$work/$name.log")
    echo "fuzz: $name passed (${execs:-?} runs in ${seconds}s)"
    passed=$((passed + 1))
  else
    echo "fuzz: $name FAILED"
    grep -E 'ERROR|SUMMARY|runtime error|deadly signal|#[0-9]+ 0x' "$work/$name.log" | head -n 30
    for a in "$work/$name/art"/*; do
      [ -f "$a" ] && { echo "fuzz: input $(basename "$a"):"; od -A d -t x1 "$a" | head -n 8; }
    done
    failed=$((failed + 1))
  fi
done
echo "yxstage: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
