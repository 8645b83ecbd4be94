#!/usr/bin/env bash
# Merge, split and compress end to end over HTTP, each beside the qpdf tool
# (and, for compress, mutool) doing the same job on the same files in the
# same run. Prints times, sizes and ratios.
#   bench/pdf_tools.sh [BUILD_DIR] [CORPUS_DIR] [BEFORE_BUILD_DIR]
# CORPUS_DIR (default /tmp/bench-corpus) is the shared benchmark corpus made
# by make-corpus.sh, which needs ghostscript, img2pdf and imagemagick.
# Needs python3, qpdf and Debian's mupdf-tools (the benchmark only).
#
#   merge    the 100 merge/small-*.pdf      vs qpdf --empty --pages ... --
#   split    text/book-1000.pdf by 1 page   vs qpdf --split-pages
#   compress every corpus PDF               vs qpdf --object-streams=generate
#            --recompress-flate --compression-level=9 (size), and
#            dedupe/letters-200.pdf         vs mutool clean -gggg -z (size, time)
#
# Vellora's side includes the upload, the intake check of every input, the
# flush of every file it writes and the publisher's PDF check of every
# result; the tools read and write local files and flush nothing.
#
# Merge, split and the letters-200 compress run ROUNDS times (default 5)
# after one round that warms both sides up, the peer and Vellora one after
# the other in each round, so that both meet the same state of a shared
# machine: each round's ratio is printed, and the ratio of the medians.
# With BEFORE_BUILD_DIR, an earlier build runs in the same rounds too, for
# figures before and after a change from one run.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
C=${2:-/tmp/bench-corpus}
ROUNDS=${ROUNDS:-5}
for t in qpdf mutool python3; do
  command -v "$t" >/dev/null || { echo "bench/pdf_tools.sh needs $t" >&2; exit 1; }
done
[[ -f "$C/MANIFEST.tsv" ]] || { echo "bench/pdf_tools.sh: no corpus in $C (run make-corpus.sh $C)" >&2; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT
python3 - "$B/vellora" "$W" "$C" "$ROUNDS" ${3:+"$3/vellora"} <<'PY'
import glob, os, shutil, statistics, subprocess, sys, time
sys.path.insert(0, "bench")
from served import Served, read_file

exe, work, corpus, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
before_exe = sys.argv[5] if len(sys.argv) > 5 else None

def run(argv):
    t = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - t
    # qpdf exits 3 when it only warned.
    if r.returncode not in (0, 3):
        sys.exit("%s failed: %s" % (argv[0], r.stderr.decode()))
    return took

def fresh(name):
    d = os.path.join(work, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d

server = Served(exe, fresh("out"), fresh("tmp"))
before = Served(before_exe, fresh("out-before"), fresh("tmp-before")) if before_exe else None

def post(route, files, fields):
    """Posts the PDFs at the paths `files` with the form `fields`."""
    return server.post(route, [read_file(f, "application/pdf") for f in files], fields)

def form(files, fields):
    """The form of the PDFs at the paths `files` and `fields`, built once."""
    return server.form([read_file(f, "application/pdf") for f in files], fields)

def side_by_side(label, peer_name, peer, route, form):
    """Runs `peer` (giving seconds) and posts `form` to `route` (with a fresh
    output folder named in the address) one after the other, `rounds` times
    after one round not counted; prints the rounds and the medians, and the
    same for the build before when there is one. Gives the last reply."""
    sides = [("vellora", server)] + ([("before", before)] if before else [])
    theirs, mine, reply = [], {name: [] for name, _ in sides}, None
    for n in range(rounds + 1):
        took = peer()
        if n > 0:
            theirs.append(took)
        for name, served in sides:
            took, answer = served.send(route, form, {"outDir": fresh("o-" + name)})
            if n > 0:
                mine[name].append(took)
            if served is server:
                reply = answer
    for name, _ in sides:
        print("%s: %s median %.2f s   %s median %.2f s   ratio %.2fx   rounds %s  (%s)"
              % (label, peer_name, statistics.median(theirs), name, statistics.median(mine[name]),
                 statistics.median(mine[name]) / statistics.median(theirs),
                 " ".join("%.2f" % (m / t) for m, t in zip(mine[name], theirs)), reply["note"]))
    return reply

try:
    # ------------------------------------------------------------ merge
    smalls = sorted(glob.glob(os.path.join(corpus, "merge", "small-*.pdf")))
    for f in smalls:
        open(f, "rb").read()  # both sides start from a warm page cache
    # Each form is built once and sent in every round.
    merging = form(smalls, {})
    side_by_side("merge %d files" % len(smalls), "qpdf",
                 lambda: run(["qpdf", "--empty", "--pages"] + smalls
                             + ["--", os.path.join(work, "merged.pdf")]),
                 "/api/merge", merging)

    # ------------------------------------------------------------ split
    book = os.path.join(corpus, "text", "book-1000.pdf")
    open(book, "rb").read()
    splitting = form([book], {"span": "1"})
    side_by_side("split 1000 pages", "qpdf",
                 lambda: run(["qpdf", "--split-pages", book,
                              os.path.join(fresh("pages"), "p-%d.pdf")]),
                 "/api/split", splitting)

    # ------------------------------------------------------------ compress
    print("compress (bytes; ratios below 1 mean vellora is smaller):")
    print("  %-26s %11s %11s %11s %8s" % ("file", "input", "qpdf -9", "vellora", "ratio"))
    pdfs = sorted(glob.glob(os.path.join(corpus, "**", "*.pdf"), recursive=True))
    worst = 0.0
    for f in pdfs:
        rel = os.path.relpath(f, corpus)
        q = os.path.join(work, "q.pdf")
        run(["qpdf", "--object-streams=generate", "--recompress-flate",
             "--compression-level=9", f, q])
        took, reply = post("/api/compress", [f], {"outDir": fresh("c")})
        ours_size, q_size = os.path.getsize(reply["files"][0]), os.path.getsize(q)
        worst = max(worst, ours_size / q_size)
        print("  %-26s %11d %11d %11d %8.4f" % (rel, os.path.getsize(f), q_size, ours_size,
                                                ours_size / q_size))
    print("  largest size ratio to qpdf -9: %.4fx" % worst)

    letters = os.path.join(corpus, "dedupe", "letters-200.pdf")
    mu = os.path.join(work, "mu.pdf")
    compressing = form([letters], {})
    reply = side_by_side("compress letters-200", "mutool clean -gggg -z",
                         lambda: run(["mutool", "clean", "-gggg", "-z", letters, mu]),
                         "/api/compress", compressing)
    ours_size, mu_size = os.path.getsize(reply["files"][0]), os.path.getsize(mu)
    print("letters-200 sizes: mutool %d B   vellora %d B   size %.4fx"
          % (mu_size, ours_size, ours_size / mu_size))
finally:
    server.stop()
    if before:
        before.stop()
PY
