#!/usr/bin/env bash
# Job protocol: 1,000 files of 100 KB each added to one zip job over one
# keep-alive connection, then finished, beside `zip -r` packing the same files
# on the same disk, in one run. Reports both times, their ratio and the
# server's peak resident memory (VmHWM).
#   bench/jobs.sh [BUILD_DIR]
# Needs python3 and Debian's `zip` (apt-get install zip; the benchmark only).
# The files are random bytes, standing in for the already compressed images
# the page produces. Vellora flushes every stored file and the archive to
# stable storage; zip flushes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
command -v zip >/dev/null || { echo "bench/jobs.sh needs zip (apt-get install zip)" >&2; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT
python3 - "$B/vellora" "$W" <<'PY'
import http.client, json, os, subprocess, sys, time, urllib.parse

exe, work = sys.argv[1], sys.argv[2]
files, size = 1000, 100 * 1000
src = os.path.join(work, "pages")
os.makedirs(src)
for i in range(files):
    with open(os.path.join(src, "page-%04d.png" % (i + 1)), "wb") as f:
        f.write(os.urandom(size))
subprocess.run(["sync"], check=True)

# The peer: zip -r at its default level, over the same files.
t = time.perf_counter()
subprocess.run(["zip", "-r", "-q", os.path.join(work, "peer.zip"), "pages"], cwd=work, check=True)
peer = time.perf_counter() - t

out, tmp = os.path.join(work, "out"), os.path.join(work, "tmp")
os.makedirs(tmp)
env = dict(os.environ, VELLORA_SERVE_ONLY="1", VELLORA_OUT_DIR=out, TMPDIR=tmp)
server = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, text=True)
try:
    address = urllib.parse.urlparse(server.stdout.readline().strip())
    token = urllib.parse.parse_qs(address.query)["t"][0]
    conn = http.client.HTTPConnection(address.hostname, address.port)

    def call(path, body=b""):
        conn.request("POST", path, body, {"X-Token": token})
        r = conn.getresponse()
        reply = json.loads(r.read())
        if r.status != 200:
            sys.exit("%s: %s" % (path, reply))
        return reply

    names = sorted(os.listdir(src))
    t = time.perf_counter()
    job = call("/api/job/start", json.dumps({"folder": "pages", "zip": True}).encode())["job"]
    for name in names:
        with open(os.path.join(src, name), "rb") as f:
            call("/api/job/add?" + urllib.parse.urlencode({"job": job, "name": name}), f.read())
    result = call("/api/job/finish?" + urllib.parse.urlencode({"job": job}))
    ours = time.perf_counter() - t

    with open("/proc/%d/status" % server.pid) as f:
        hwm = next(l.split()[1] for l in f if l.startswith("VmHWM:"))
    print("files:           %d x %d bytes (random)" % (files, size))
    print("zip -r:          %.2f s  (%d bytes)" % (peer, os.path.getsize(os.path.join(work, "peer.zip"))))
    print("vellora job:     %.2f s  (%d bytes, %s)" % (ours, os.path.getsize(result["files"][0]), result["note"]))
    print("ratio:           %.2fx zip -r" % (ours / peer))
    print("server peak RSS: %.1f MiB" % (int(hwm) / 1024))
finally:
    server.terminate()
    server.wait()
PY
