#!/usr/bin/env bash
# YXCOMM32.DLL built with MinGW-w64, and the suite run under Wine in a
# virtual display, with the exchanges between a Linux and a Windows host.
set -eu
exec scripts/test-windows.sh build/ci-windows
