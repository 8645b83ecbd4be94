#!/usr/bin/env bash
# Runs the Windows tests under Wine, in a prefix of their own made afresh for
# the run and removed after it: the unit tests cross-built for Windows, then
# the integration tests that drive vellora.exe over HTTP from the Linux test
# program. Usage: scripts/test-windows.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
win_build=${2:-build-win}
started=$(date +%s)

export WINEARCH=win64 WINEDEBUG=-all
# Wine hands text to Unix programs in the locale's character set: UTF-8, so
# that names like "résumé 中文.pdf" cross intact.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# No Mono or Gecko prompts in a fresh prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vellora-wine-XXXXXX")
export WINEPREFIX
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
# One Wine server for the whole run, not one per program started.
wineserver -p

status=0
echo "test-windows: unit tests (vellora_test.exe)"
wine "$win_build/vellora_test.exe" --gtest_brief=1 || status=1

echo "test-windows: integration tests against vellora.exe"
tests/run-under-wine.sh "$build" "$win_build/vellora.exe" || status=1

echo "test-windows: $(($(date +%s) - started)) s"
exit $status
