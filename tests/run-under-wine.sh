#!/usr/bin/env bash
# Runs the integration tests that drive the real program (tests/*_test.cc,
# but for the Linux desktop, window, install and package ones) against a
# Windows build of it under Wine, in a fresh 64-bit Wine prefix and on an
# Xvfb display that go with the run.
#
#   tests/run-under-wine.sh BUILD_DIR EXE [gtest arguments...]
#
# BUILD_DIR holds the Linux vellora_itest; EXE is the Windows vellora.exe.
# Further arguments go to vellora_itest (a later --gtest_filter narrows the
# run). With VELLORA_WINE_UNIT_TESTS naming the cross-built unit tests
# (vellora_test.exe), those run first in the same prefix. The exit status
# is the tests'.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 BUILD_DIR EXE [gtest arguments...]" >&2
  exit 2
fi
build=$1
exe=$(realpath "$2")
shift 2
tests=$(dirname "$(realpath "$0")")
[[ -x $build/vellora_itest ]] || { echo "no $build/vellora_itest" >&2; exit 2; }
[[ -f $exe ]] || { echo "no $exe" >&2; exit 2; }

started=$(date +%s.%N)
work=$(mktemp -d "${TMPDIR:-/tmp}/vellora-wine-XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko set-up in the fresh prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine turns Unix names and environment values into Windows text by the
# locale's character set, which must be UTF-8 for names like "résumé 中文".
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# A home of the run's own: Wine links the prefix's user folders (Documents,
# where the program's default output folder lies) to the home folder, which
# must not be the real one.
export HOME=$work/home
mkdir "$HOME"

finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [[ -z ${xvfb:-} ]] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
  awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "Wine run: %.1f s\n", b - a }'
}
trap finish EXIT

# One display for the whole run, there before the prefix wakes, so that
# Wine's desktop and every window of the run are on it: the window's tests
# look at Vellora's window there.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 2; }
export DISPLAY=:$(head -n1 "$work/display")

# One server for the whole run, so that each start of the program finds the
# prefix awake.
mkdir "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
wineboot -i >/dev/null 2>&1

# Wine gives every Windows process the TMP and TEMP of the prefix's registry,
# whatever its environment says. Naming a variable there lets each start of
# the program have a temporary folder of its own (ServerProcess sets it from
# the TMPDIR a test asks for); by default it is the prefix's own.
VELLORA_WINE_TMP=$(wine cmd /c 'echo %TEMP%' | tr -d '\r\n')
export VELLORA_WINE_TMP
for name in TMP TEMP; do
  wine reg add 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ /d '%VELLORA_WINE_TMP%' /f >/dev/null
done

# Every suite of the real-program tests that a desktop is not needed for.
files=()
for f in "$tests"/*_test.cc; do
  case ${f##*/} in window_test.cc | desktop_test.cc | install_test.cc | deb_test.cc) ;; *) files+=("$f") ;; esac
done
suites=$(sed -n 's/^TEST\(_F\)\?(\([A-Za-z0-9_]*\),.*/\2.*/p' "${files[@]}" | sort -u | paste -sd:)

status=0
if [[ -n ${VELLORA_WINE_UNIT_TESTS:-} ]]; then
  echo "Unit tests under Wine: ${VELLORA_WINE_UNIT_TESTS##*/}"
  wine "$VELLORA_WINE_UNIT_TESTS" --gtest_brief=1 || status=$?
fi

echo "Integration tests under Wine: ${exe##*/} driven by ${build##*/}/vellora_itest"
export VELLORA_WINE_EXE=$exe
"$build/vellora_itest" --gtest_filter="$suites" "$@" || status=$?
exit "$status"
