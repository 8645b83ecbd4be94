#!/usr/bin/env bash
# Start-up of the Windows window under Wine: from starting vellora.exe to its
# call of Navigate on the web view, with the tests' WebView2 loader beside it
# (tests/webview2_fake-windows.cc; the real runtime cannot run under Wine),
# beside the time from starting it to the start of rundll32, the browser of a
# start without a runtime (the package's real loader, which finds none). No
# goal: on Windows the runtime's own start decides the window's time; this
# shows what Vellora adds before it, and that the fallback is not slower to
# reach. Five runs of each, in one prefix; medians and their ratio.
#
#   bench/windows_window.sh     # after make windows and make build
set -euo pipefail
cd "$(dirname "$0")/.."
exec tests/run-under-wine.sh "${BUILD:-build}" "${WIN_BUILD:-build-win}/vellora.exe" \
  --gtest_filter='WindowsWindowTest.DISABLED_StartTimes' --gtest_also_run_disabled_tests
