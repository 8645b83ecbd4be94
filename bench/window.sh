#!/usr/bin/env bash
# Start-up of the desktop window: from starting build/vellora to the moment
# the server answers the page's first API request from inside the window
# (the page's own POST /api/info), under Xvfb. Median of RUNS runs (default
# 10); goal: within 1.0 s. For scale, the same run measures serve-only mode
# started to its first answered request from curl, i.e. the part that is not
# the window, and a bare GTK/WebKitGTK window (bench/webview_floor.c) loading
# the same page, i.e. what the toolkits cost before any of Vellora's own work.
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
# The toolkit's own floor (see bench/webview_floor.c).
cc -O2 -o "$work/webview_floor" bench/webview_floor.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
xvfb_pid=""
app_pid=""
server_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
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

# The toolkit alone: the bare window of bench/webview_floor.c loading the
# same page from a serve-only Vellora that runs throughout; seconds from its
# start to the server's answer to the page's first API request.
VELLORA_SERVE_ONLY=1 VELLORA_OUT_DIR=$work/out LD_PRELOAD=$probe VELLORA_PROBE_LOG=$work/floor.log \
  "$exe" >"$work/floor-addr" 2>/dev/null &
server_pid=$!
for _ in $(seq 1000); do [[ -s $work/floor-addr ]] && break; sleep 0.005; done
floor_lines() { if [[ -f $work/floor.log ]]; then wc -l <"$work/floor.log"; else echo 0; fi; }
floor_once() {
  local before t0 t1
  before=$(floor_lines)
  t0=$(now)
  DISPLAY=$display XDG_DATA_HOME=$work/floor-data XDG_CACHE_HOME=$work/floor-cache \
    "$work/webview_floor" "$(head -n1 "$work/floor-addr")" 2>/dev/null &
  app_pid=$!
  for _ in $(seq 1000); do
    [[ $(floor_lines) -gt $before ]] && break
    sleep 0.005
  done
  t1=$(sed -n "$((before + 1))p" "$work/floor.log" | cut -d' ' -f1)
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  sleep 0.3
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.3f s (min %.3f, max %.3f)", m, a[1], a[NR]}'; }

window_times=()
serve_times=()
floor_times=()
for _ in $(seq "$RUNS"); do
  window_times+=("$(window_once)")
  floor_times+=("$(floor_once)")
  serve_times+=("$(serve_once)")
done
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "window, start to first answered API request ($RUNS runs): $(printf '%s\n' "${window_times[@]}" | median)"
echo "the toolkit alone (bench/webview_floor.c), same page, same measure: $(printf '%s\n' "${floor_times[@]}" | median)"
echo "serve-only, start to first answered API request ($RUNS runs): $(printf '%s\n' "${serve_times[@]}" | median)"
echo "goal for the window: within 1.0 s"
