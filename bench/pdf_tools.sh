#!/usr/bin/env bash
# Merge, split and compress end to end over HTTP, each beside the qpdf tool
# (and, for compress, mutool) doing the same job on the same files in the
# same run. Prints times, sizes and ratios.
#   bench/pdf_tools.sh [BUILD_DIR] [CORPUS_DIR]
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
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
C=${2:-/tmp/bench-corpus}
for t in qpdf mutool python3; do
  command -v "$t" >/dev/null || { echo "bench/pdf_tools.sh needs $t" >&2; exit 1; }
done
[[ -f "$C/MANIFEST.tsv" ]] || { echo "bench/pdf_tools.sh: no corpus in $C (run make-corpus.sh $C)" >&2; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT
python3 - "$B/vellora" "$W" "$C" <<'PY'
import glob, os, shutil, subprocess, sys, time
sys.path.insert(0, "bench")
from served import Served, read_file

exe, work, corpus = sys.argv[1], sys.argv[2], sys.argv[3]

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

def post(route, files, fields):
    """Posts the PDFs at the paths `files` with the form `fields`."""
    return server.post(route, [read_file(f, "application/pdf") for f in files], fields)

try:
    # ------------------------------------------------------------ merge
    smalls = sorted(glob.glob(os.path.join(corpus, "merge", "small-*.pdf")))
    for f in smalls:
        open(f, "rb").read()  # both sides start from a warm page cache
    peer = run(["qpdf", "--empty", "--pages"] + smalls + ["--", os.path.join(work, "merged.pdf")])
    ours, reply = post("/api/merge", smalls, {"outDir": fresh("m")})
    print("merge %d files:   qpdf %.2f s   vellora %.2f s   ratio %.2fx  (%s)"
          % (len(smalls), peer, ours, ours / peer, reply["note"]))

    # ------------------------------------------------------------ split
    book = os.path.join(corpus, "text", "book-1000.pdf")
    open(book, "rb").read()
    pages = fresh("pages")
    peer = run(["qpdf", "--split-pages", book, os.path.join(pages, "p-%d.pdf")])
    ours, reply = post("/api/split", [book], {"span": "1", "outDir": fresh("s")})
    print("split 1000 pages: qpdf %.2f s   vellora %.2f s   ratio %.2fx  (%s)"
          % (peer, ours, ours / peer, reply["note"]))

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
    peer = run(["mutool", "clean", "-gggg", "-z", letters, mu])
    ours, reply = post("/api/compress", [letters], {"outDir": fresh("d")})
    ours_size, mu_size = os.path.getsize(reply["files"][0]), os.path.getsize(mu)
    print("letters-200 vs mutool clean -gggg -z: mutool %.2f s %d B   vellora %.2f s %d B   "
          "time %.2fx  size %.4fx  (%s)"
          % (peer, mu_size, ours, ours_size, ours / peer, ours_size / mu_size, reply["note"]))
finally:
    server.stop()
PY
