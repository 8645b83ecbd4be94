#!/usr/bin/env bash
# Start-up: from starting build/vellora to the first answered API request,
# 20 runs, median and worst.   bench/startup.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
python3 - "$B/vellora" <<'PY'
import os, subprocess, sys, tempfile, time, urllib.request, statistics
exe = sys.argv[1]
times = []
with tempfile.TemporaryDirectory() as d:
    env = dict(os.environ, VELLORA_SERVE_ONLY="1", VELLORA_OUT_DIR=d)
    for _ in range(20):
        t0 = time.perf_counter()
        p = subprocess.Popen([exe], stdout=subprocess.PIPE, env=env)
        addr = p.stdout.readline().decode().strip()
        port = addr.split(":")[2].split("/")[0]
        token = addr.split("?t=")[1]
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/info", headers={"X-Token": token})
        urllib.request.urlopen(req).read()
        times.append((time.perf_counter() - t0) * 1000)
        p.kill(); p.wait()
print(f"start to first answered request: median {statistics.median(times):.1f} ms, "
      f"worst {max(times):.1f} ms over {len(times)} runs")
PY
