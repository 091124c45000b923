#!/usr/bin/env bash
# Configures and builds the fuzz harnesses with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in their own build
# directory (default build/fuzz, or $1). Prints the directory on success.
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build/fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DYXCOMM_FUZZ=ON -DYXCOMM_TESTS=OFF -DYXCOMM_BENCH=OFF >/dev/null
# Only the harnesses: the shared library is not linked against the
# sanitizer run-time here.
cmake --build "$dir" --target fuzzers >&2
echo "$dir"
