#!/usr/bin/env bash
# Start-up of the desktop window: from starting build/vellora to the moment
# the server answers the page's first API request from inside the window
# (the page's own POST /api/info), under Xvfb. Median of RUNS runs (default
# 10); goal: within 1.0 s. For scale, the same run measures serve-only mode
# started to its first answered request from curl, i.e. the part that is not
# the window.
#
# The moment of the answer is taken by tests/reply_probe.c, preloaded into
# the program; the program itself logs nothing.
#
#   bench/window.sh            # builds what it needs into build/
set -euo pipefail
cd "$(dirname "$0")/.."
# A desktop session has a session bus. Without one, GLib starts dbus-launch
# at every window start, which no user pays for: run under a bus of our own.
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- "$PWD/bench/window.sh" "$@"
fi
RUNS=${RUNS:-10}
BUILD=${BUILD:-build}

cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2 --target vellora vellora_reply_probe >/dev/null
exe=$PWD/$BUILD/vellora
probe=$PWD/$BUILD/libvellora_reply_probe.so

work=$(mktemp -d /tmp/vellora-bench-window.XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to descriptor 3 when ready.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 3>"$work/display" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"

now() { date +%s.%N; }

# One window start: seconds from start to the first answered API request.
window_once() {
  local log=$work/probe.log
  rm -f "$log"
  local t0
  t0=$(now)
  DISPLAY=$display VELLORA_OUT_DIR=$work/out XDG_DATA_HOME=$work/data \
    LD_PRELOAD=$probe VELLORA_PROBE_LOG=$log "$exe" 2>/dev/null &
  app_pid=$!
  for _ in $(seq 1000); do [[ -s $log ]] && break; sleep 0.005; done
  local t1
  t1=$(head -n1 "$log" | cut -d' ' -f1)
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  # The web view's helper processes end with their parent; give them a moment.
  sleep 0.3
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

# One serve-only start: seconds from start to curl's answered request.
serve_once() {
  local t0 addr
  t0=$(now)
  VELLORA_SERVE_ONLY=1 VELLORA_OUT_DIR=$work/out "$exe" >"$work/addr" &
  app_pid=$!
  for _ in $(seq 1000); do [[ -s $work/addr ]] && break; sleep 0.002; done
  addr=$(head -n1 "$work/addr")
  curl -s -o /dev/null -X POST -d '' -H "X-Token: ${addr##*t=}" "${addr%%/?t=*}/api/info"
  local t1
  t1=$(now)
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.3f s (min %.3f, max %.3f)", m, a[1], a[NR]}'; }

window_times=()
serve_times=()
for _ in $(seq "$RUNS"); do
  window_times+=("$(window_once)")
  serve_times+=("$(serve_once)")
done
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "window, start to first answered API request ($RUNS runs): $(printf '%s\n' "${window_times[@]}" | median)"
echo "serve-only, start to first answered API request ($RUNS runs): $(printf '%s\n' "${serve_times[@]}" | median)"
echo "goal for the window: within 1.0 s"
