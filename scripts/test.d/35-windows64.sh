#!/usr/bin/env bash
# YXCOMM64.DLL built with MinGW-w64 (x86_64), and the same suite run under
# 64-bit Wine, with the exchanges between a 64-bit, a 32-bit and a Linux
# host through one directory.
set -eu
exec scripts/test-windows.sh --64 build/ci-windows64
