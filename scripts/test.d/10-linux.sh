#!/usr/bin/env bash
# The whole suite in a normal build.
set -eu
dir=build/ci-linux
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYXCOMM_TESTS=ON -DYXCOMM_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 300
