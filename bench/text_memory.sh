#!/usr/bin/env bash
# Text to PDF on large texts: peak resident memory and time of one
# conversion of 20 MB and of 80 MB of text, for this build's
# vellora_text_bench beside an earlier build's (the peer), in one run, the
# two sides taken in turn. Two texts of each size: book-like paragraphs, and
# the same words in a single paragraph without a line feed.
#   bench/text_memory.sh [BUILD_DIR] [PEER_BENCH]
# PEER_BENCH is a vellora_text_bench built from another revision (a copy of
# it, outside the build tree); without it only this build is measured.
# Figures are whole processes (reading, decoding, layout and the flushed
# write) as GNU time reports them; the ratios are 80 MB over 20 MB, and this
# build over the peer. Goals: 80 MB needs at most 64 MB more than 20 MB, and
# takes about four times as long.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
PEER=${2:-}
[[ -x /usr/bin/time ]] || { echo "bench/text_memory.sh needs GNU time (/usr/bin/time)" >&2; exit 1; }
cmake --build "$B" --target vellora_text_bench -j2 >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT

python3 - "$B/vellora_text_bench" "$PEER" "$W" <<'PY'
import os, random, subprocess, sys

mine, peer, work = sys.argv[1], sys.argv[2], sys.argv[3]

def make(path, mb, paragraphs):
    """About `mb` megabytes of English-like words with some Greek, Cyrillic
    and Hebrew, in paragraphs of 1 to 150 words or in one paragraph."""
    r = random.Random(mb)
    words = ("the of and to in is was that for it with as his on be at by had are but from "
             "not have this which or were they an all been one their we there would its so "
             "paragraph conversion document typesetting between character Ελληνικά κείμενο "
             "кириллица текст שלום עולם").split()
    with open(path, "w", encoding="utf-8") as f:
        size = 0
        while size < mb << 20:
            n = r.randint(1, 150)
            para = " ".join(r.choice(words) for _ in range(n)) + ("\n" if paragraphs else " ")
            f.write(para)
            size += len(para.encode())

def run(bench, text):
    """Wall seconds and peak resident megabytes of one conversion."""
    out = os.path.join(work, "out.pdf")
    r = subprocess.run(["/usr/bin/time", "-f", "%e %M", bench, text, out, "11"],
                       capture_output=True, text=True, check=True)
    secs, kb = r.stderr.strip().splitlines()[-1].split()
    os.remove(out)
    return float(secs), int(kb) / 1024

sides = [("this build", mine)] + ([("peer", peer)] if peer else [])
for paragraphs in (True, False):
    kind = "paragraphs" if paragraphs else "one paragraph"
    got = {}
    for mb in (20, 80):
        text = os.path.join(work, "text-%d.txt" % mb)
        make(text, mb, paragraphs)
        for name, bench in sides:
            got[name, mb] = run(bench, text)
        os.remove(text)
    print("%s:" % kind)
    for name, _ in sides:
        (t20, m20), (t80, m80) = got[name, 20], got[name, 80]
        print("  %-10s 20 MB %6.1f s %6.0f MB   80 MB %6.1f s %6.0f MB   "
              "80/20: time %.2f, memory %.2f (+%.0f MB)"
              % (name, t20, m20, t80, m80, t80 / t20, m80 / m20, m80 - m20))
    if peer:
        for mb in (20, 80):
            (tm, mm), (tp, mp) = got["this build", mb], got["peer", mb]
            print("  this build / peer at %d MB: time %.2f, memory %.2f" % (mb, tm / tp, mm / mp))
PY
