#!/usr/bin/env bash
# Runs the Windows tests under Wine, in a prefix made afresh for the run and
# removed after it: the unit tests cross-built for Windows, then the
# integration tests that drive vellora.exe over HTTP from the Linux test
# program. Usage: scripts/test-windows.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
win_build=${2:-build-win}
VELLORA_WINE_UNIT_TESTS=$(realpath "$win_build/vellora_test.exe") \
  exec tests/run-under-wine.sh "$build" "$win_build/vellora.exe"
