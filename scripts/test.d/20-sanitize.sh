#!/usr/bin/env bash
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
dir=build/ci-sanitize
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DYXCOMM_SANITIZE=ON -DYXCOMM_TESTS=ON -DYXCOMM_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 300
