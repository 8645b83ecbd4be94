#!/usr/bin/env bash
# Kept-alive requests: 200 requests one after another on one connection,
# to an API route and to a static file (its body goes out in a send of its
# own, the case Nagle's algorithm used to hold back by a delayed ACK).
# Median and worst per request, beside Python's own HTTP/1.1 server serving
# the same size of file on one connection as the peer.
#   bench/keepalive.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
python3 - "$B/vellora" <<'PY'
import http.client, http.server, os, statistics, subprocess, sys, tempfile, threading, time

def run(port, path, headers, n=200):
    c = http.client.HTTPConnection("127.0.0.1", port)
    times = []
    for i in range(n + 1):
        t0 = time.perf_counter()
        c.request("GET", path, headers=headers)
        r = c.getresponse(); r.read()
        assert r.status == 200, r.status
        if i: times.append((time.perf_counter() - t0) * 1000)  # the first opens the connection
    c.close()
    return f"median {statistics.median(times):.2f} ms, worst {max(times):.2f} ms"

exe = sys.argv[1]
with tempfile.TemporaryDirectory() as d:
    env = dict(os.environ, VELLORA_SERVE_ONLY="1", VELLORA_OUT_DIR=d)
    p = subprocess.Popen([exe], stdout=subprocess.PIPE, env=env)
    try:
        addr = p.stdout.readline().decode().strip()
        port = int(addr.split(":")[2].split("/")[0])
        token = addr.split("?t=")[1]
        print("vellora /api/info:", run(port, "/api/info", {"X-Token": token}))
        print("vellora /app.css: ", run(port, "/app.css", {}))
    finally:
        p.kill(); p.wait()

    with open(os.path.join(d, "app.css"), "wb") as f:
        f.write(open("ui/app.css", "rb").read())
    class H(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def __init__(self, *a, **k): super().__init__(*a, directory=d, **k)
        def log_message(self, *a): pass
    s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=s.serve_forever, daemon=True).start()
    print("python  /app.css: ", run(s.server_address[1], "/app.css", {}))
    s.shutdown()
PY
