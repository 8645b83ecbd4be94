#!/usr/bin/env bash
# What a user's Text to PDF costs in memory: the built program in serve-only
# mode, one POST to /api/text-to-pdf over HTTP at a time, and the server
# process's anonymous memory (RssAnon) read every 10 ms while the request
# runs. For each shape of text, at 20 MB and at 80 MB: the peak above the
# idle server, and what is still held a second after the reply. Goals: the
# 80 MB run needs at most 64 MB more than the 20 MB run of the same shape,
# and what is held after the reply is within a few megabytes of the idle
# server.
#
# Shapes: 125-byte lines; 2 KB lines; 125-byte lines each followed by a blank
# line (twice the pages for the same bytes).
#
#   bench/text_route_memory.sh [BUILD_DIR] [PEER_EXE]
#
# PEER_EXE is a vellora built from another revision (a copy of it); it is
# measured in the same run, after this build on each text.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
PEER=${2:-}
cmake --build "$B" --target vellora -j2 >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT

python3 - "$B/vellora" "$PEER" "$W" <<'PY'
import os, random, subprocess, sys, threading, time, urllib.request, uuid

mine, peer, work = sys.argv[1], sys.argv[2], sys.argv[3]
words = ("the of and to in is was that for it with as his on be at by had are but from not "
         "have this which or were they an all been one their we there would its so").split()

def make(path, mb, line_bytes, blank):
    r = random.Random(line_bytes * 1000 + mb)
    with open(path, "w") as f:
        written = 0
        while written < mb * 1_000_000:
            line = ""
            while len(line) < line_bytes - 1:
                line += r.choice(words) + " "
            line = line[: line_bytes - 1] + "\n"
            if blank:
                line += "\n"
            f.write(line)
            written += len(line)

def anon_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0

def run(exe, text):
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, VELLORA_SERVE_ONLY="1", VELLORA_OUT_DIR=out)
    p = subprocess.Popen([exe], stdout=subprocess.PIPE, env=env, text=True)
    address = p.stdout.readline().strip()
    port = address.split(":")[2].split("/")[0]
    token = address.split("t=")[1]
    time.sleep(1)
    idle = anon_kb(p.pid)
    peak = [idle]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], anon_kb(p.pid))
            time.sleep(0.01)

    t = threading.Thread(target=sample)
    t.start()
    boundary = uuid.uuid4().hex
    with open(text, "rb") as f:
        data = f.read()
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; "
            f"filename=\"text.txt\"\r\nContent-Type: text/plain\r\n\r\n").encode() + data + \
           (f"\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"outDir\"\r\n\r\n"
            f"{out}\r\n--{boundary}--\r\n").encode()
    del data
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/text-to-pdf", data=body,
                                 headers={"X-Token": token,
                                          "Content-Type": f"multipart/form-data; boundary={boundary}"})
    start = time.time()
    reply = urllib.request.urlopen(req, timeout=3600).read().decode()
    took = time.time() - start
    time.sleep(1)
    done.set()
    t.join()
    after = anon_kb(p.pid)
    p.terminate()
    p.wait()
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    if '"files"' not in reply:
        sys.exit(f"{exe}: {reply}")
    return (peak[0] - idle) / 1024, (after - idle) / 1024, took

shapes = [("125-byte lines", 125, False), ("2 KB lines", 2048, False),
          ("125-byte lines + blank lines", 125, True)]
sides = [("this build", mine)] + ([("peer", peer)] if peer else [])
print(f"{'text':34} {'side':10} {'MB':>4} {'peak MB':>8} {'after MB':>9} {'time s':>7}")
for name, line_bytes, blank in shapes:
    peaks = {}
    for mb in (20, 80):
        text = os.path.join(work, "text.txt")
        make(text, mb, line_bytes, blank)
        for side, exe in sides:
            peak, after, took = run(exe, text)
            peaks[(side, mb)] = peak
            print(f"{name:34} {side:10} {mb:>4} {peak:>8.1f} {after:>9.1f} {took:>7.1f}", flush=True)
        os.remove(text)
    for side, _ in sides:
        print(f"{name:34} {side:10}  80 MB over 20 MB: +{peaks[(side, 80)] - peaks[(side, 20)]:.1f} MB "
              f"(goal: at most +64)")
PY
