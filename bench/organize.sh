#!/usr/bin/env bash
# Organize beside qpdf: a 1,000-page PDF reversed through "/api/organize"
# (upload, intake check, the new document, its flush and the publisher's
# check) and by `qpdf --empty --pages in.pdf z-1 -- out.pdf` on local files,
# one after the other in each round, in the same run.
#   bench/organize.sh [BUILD_DIR] [CORPUS_DIR]
# CORPUS_DIR (default /tmp/bench-corpus) is the shared benchmark corpus made
# by make-corpus.sh; its text/book-1000.pdf is the input. ROUNDS (default 5)
# rounds follow one that warms both sides up; prints each round's times and
# the ratio of the medians (Vellora / qpdf).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
C=${2:-/tmp/bench-corpus}
ROUNDS=${ROUNDS:-5}
for t in qpdf python3; do
  command -v "$t" >/dev/null || { echo "bench/organize.sh needs $t" >&2; exit 1; }
done
[[ -f "$C/text/book-1000.pdf" ]] || { echo "bench/organize.sh: no $C/text/book-1000.pdf (run make-corpus.sh $C)" >&2; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT
python3 - "$B/vellora" "$W" "$C/text/book-1000.pdf" "$ROUNDS" <<'PY'
import json, os, statistics, subprocess, sys, time
sys.path.insert(0, "bench")
from served import Served, read_file

exe, work, book, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
out, tmp = os.path.join(work, "out"), os.path.join(work, "tmp")
os.makedirs(out)
os.makedirs(tmp)
pages = int(subprocess.run(["qpdf", "--show-npages", book], capture_output=True, text=True).stdout)
plan = json.dumps([{"file": 0, "page": p} for p in range(pages, 0, -1)])
served = Served(exe, out, tmp)
form = served.form([read_file(book, "application/pdf")], {"plan": plan})
mine, peer = [], []
for r in range(rounds + 1):
    took, reply = served.send("/api/organize", form)
    for f in reply["files"]:
        os.remove(f)
    t = time.perf_counter()
    subprocess.run(["qpdf", "--empty", "--pages", book, "z-1", "--", os.path.join(work, "q.pdf")],
                   check=True)
    qt = time.perf_counter() - t
    if r == 0:
        continue  # warming up
    mine.append(took)
    peer.append(qt)
    print("round %d: vellora %.2f s, qpdf %.2f s, ratio %.2f" % (r, took, qt, took / qt))
served.stop()
print("reverse %d pages: vellora %.2f s, qpdf %.2f s (medians), ratio %.2f"
      % (pages, statistics.median(mine), statistics.median(peer),
         statistics.median(mine) / statistics.median(peer)))
PY
