#!/usr/bin/env bash
# Text to PDF end to end: "/api/text-to-pdf" over HTTP against the real
# program beside the text engine alone, in one run.
#  1. the ~1 MB mixed-script text and the ~20 KB Latin notes of the corpus,
#     posted and published (generator route), beside renderTextPDF of the
#     same text in vellora_text_bench: the request's own cost on top of the
#     engine;
#  2. a ~20 KB Thai text, posted (browser route, Debian's Chromium), beside
#     the same Chromium run by hand with the same switches on the same HTML
#     page: the route's own cost on top of the browser.
# Each figure is the median of RUNS runs (default 3), the two sides taken in
# turn.
#   bench/text_to_pdf.sh [BUILD_DIR] [CORPUS_DIR]
# CORPUS_DIR (default /tmp/bench-corpus) is the shared benchmark corpus made
# by make-corpus.sh. Needs python3, poppler-utils, Debian's chromium and a
# Thai font (fonts-thai-tlwg).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
C=${2:-/tmp/bench-corpus}
RUNS=${RUNS:-3}
for t in chromium pdfinfo python3; do
  command -v "$t" >/dev/null || { echo "bench/text_to_pdf.sh needs $t" >&2; exit 1; }
done
[[ -f "$C/text/mixed-1mb.txt" ]] || { echo "bench/text_to_pdf.sh: no corpus in $C (run make-corpus.sh $C)" >&2; exit 1; }
cmake --build "$B" --target vellora vellora_text_bench -j2 >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT

python3 - "$B" "$C" "$W" "$RUNS" <<'PY'
import os, shutil, statistics, subprocess, sys, time, urllib.parse
sys.path.insert(0, "bench")
from served import Served

build, corpus, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
bench = os.path.join(build, "vellora_text_bench")

# A Thai text of about 20 KB: a paragraph repeated, in lines.
para = ("ภาษาไทยเป็นภาษาที่มีระบบการเขียนของตนเอง ตัวอักษรไทยมีพยัญชนะ สระ และวรรณยุกต์ "
        "ซึ่งต้องจัดวางซ้อนกันอย่างถูกต้อง การพิมพ์ข้อความภาษาไทยจึงต้องอาศัยระบบจัดรูปอักษรที่สมบูรณ์\n")
thai = os.path.join(work, "thai-20k.txt")
with open(thai, "w", encoding="utf-8") as f:
    f.write(para * (20000 // len(para.encode())))

out, tmp = os.path.join(work, "out"), os.path.join(work, "tmp")
os.makedirs(out)
os.makedirs(tmp)
server = Served(os.path.join(build, "vellora"), out, tmp)

def post(path):
    """Seconds of one request for the text file at `path`, sent as bench.txt
    (so its page title is the one of the by-hand runs), and its reply."""
    with open(path, "rb") as fh:
        data = fh.read()
    return server.post("/api/text-to-pdf", [("bench.txt", data, "text/plain")], {"outDir": out},
                       timeout=600)

def producer(pdf):
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout
    return next((l.split(":", 1)[1].strip() for l in info.splitlines() if l.startswith("Producer:")), "")

def engine(path):
    """The conversion alone (the file scanned, read and laid out), as
    vellora_text_bench times it, with the fonts loaded, as they are in a
    server after its first request."""
    r = subprocess.run([bench, "--warm", path, os.path.join(work, "engine.pdf"), "11"],
                       capture_output=True, text=True, check=True)
    return float(r.stdout.split()[0])

def by_hand(html, n):
    """Seconds of Chromium printing `html`, with the switches of the print
    route and a fresh profile, as the route's first print of a request has."""
    profile = os.path.join(work, "profile-%d" % n)
    argv = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", "--disable-extensions", "--disable-sync",
            "--disable-background-networking", "--disable-component-update",
            "--user-data-dir=" + profile, "--no-pdf-header-footer", "--print-to-pdf-no-header",
            "--print-to-pdf=" + os.path.join(work, "by-hand.pdf")]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    argv.append("file://" + urllib.parse.quote(html))
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    secs = time.perf_counter() - t
    shutil.rmtree(profile, ignore_errors=True)
    return secs

try:
    for name in ("mixed-1mb", "notes-20k"):
        path = os.path.join(corpus, "text", name + ".txt")
        # The first request for a text loads its fonts; the medians are of
        # later ones.
        os.remove(post(path)[1]["files"][0])
        http_s, engine_s = [], []
        for _ in range(runs):
            secs, reply = post(path)
            http_s.append(secs)
            os.remove(reply["files"][0])
            engine_s.append(engine(path))
        h, e = statistics.median(http_s), statistics.median(engine_s)
        print("%s (%d bytes): HTTP %.3f s, renderTextPDF %.3f s, ratio %.2f"
              % (name, os.path.getsize(path), h, e, h / e))

    html = os.path.join(work, "thai-20k.html")
    subprocess.run([bench, "--html", thai, html, "11"], check=True)
    http_s, hand_s = [], []
    for n in range(runs):
        secs, reply = post(thai)
        if "Skia" not in producer(reply["files"][0]):
            sys.exit("the Thai text did not go the browser route: %s" % producer(reply["files"][0]))
        http_s.append(secs)
        os.remove(reply["files"][0])
        hand_s.append(by_hand(html, n))
    h, c = statistics.median(http_s), statistics.median(hand_s)
    print("thai-20k (%d bytes): HTTP %.3f s, chromium by hand %.3f s, ratio %.2f"
          % (os.path.getsize(thai), h, c, h / c))
finally:
    server.stop()
PY
