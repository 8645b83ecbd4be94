#!/usr/bin/env bash
# Unlock and Protect beside qpdf: a 1,000-page PDF through "/api/unlock"
# and "/api/protect" (upload, intake check, the rewrite, its flush and the
# publisher's check) and by `qpdf --password=... --decrypt` and
# `qpdf --encrypt ... 256 --` on local files, one after the other in each
# round, in the same run.
#   bench/security.sh [BUILD_DIR] [CORPUS_DIR]
# CORPUS_DIR (default /tmp/bench-corpus) is the shared benchmark corpus made
# by make-corpus.sh; its text/book-1000.pdf is the input, encrypted once
# with AES-256 by qpdf for the unlocking. ROUNDS (default 5) rounds follow
# one that warms both sides up; prints each round's times and the ratios of
# the medians (Vellora / qpdf).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
C=${2:-/tmp/bench-corpus}
ROUNDS=${ROUNDS:-5}
for t in qpdf python3; do
  command -v "$t" >/dev/null || { echo "bench/security.sh needs $t" >&2; exit 1; }
done
[[ -f "$C/text/book-1000.pdf" ]] || { echo "bench/security.sh: no $C/text/book-1000.pdf (run make-corpus.sh $C)" >&2; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT
python3 - "$B/vellora" "$W" "$C/text/book-1000.pdf" "$ROUNDS" <<'PY'
import os, statistics, subprocess, sys, time
sys.path.insert(0, "bench")
from served import Served, read_file

exe, work, book, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
out, tmp = os.path.join(work, "out"), os.path.join(work, "tmp")
os.makedirs(out)
os.makedirs(tmp)
password = "pässwörd 密码"
locked = os.path.join(work, "locked.pdf")
subprocess.run(["qpdf", "--encrypt", password, password, "256", "--", book, locked], check=True)
pages = int(subprocess.run(["qpdf", "--show-npages", book], capture_output=True, text=True).stdout)


def timed(argv):
    t = time.perf_counter()
    subprocess.run(argv, check=True)
    return time.perf_counter() - t


served = Served(exe, out, tmp)
tools = [
    ("unlock", served.form([read_file(locked, "application/pdf")], {"password": password}),
     ["qpdf", "--password=" + password, "--decrypt", locked, os.path.join(work, "q.pdf")]),
    ("protect", served.form([read_file(book, "application/pdf")], {"password": password}),
     ["qpdf", "--encrypt", password, password, "256", "--", book, os.path.join(work, "q.pdf")]),
]
times = {name: ([], []) for name, _, _ in tools}
for r in range(rounds + 1):
    for name, form, peer in tools:
        took, reply = served.send("/api/" + name, form)
        for f in reply["files"]:
            os.remove(f)
        qt = timed(peer)
        if r == 0:
            continue  # warming up
        times[name][0].append(took)
        times[name][1].append(qt)
        print("round %d %s: vellora %.2f s, qpdf %.2f s, ratio %.2f" % (r, name, took, qt, took / qt))
served.stop()
for name, (mine, peer) in times.items():
    print("%s %d pages: vellora %.2f s, qpdf %.2f s (medians), ratio %.2f"
          % (name, pages, statistics.median(mine), statistics.median(peer),
             statistics.median(mine) / statistics.median(peer)))
PY
