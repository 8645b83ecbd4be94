#!/usr/bin/env bash
# Text to PDF on large texts: peak resident memory and time of one
# conversion of 20 MB and of 80 MB of text, for this build's
# vellora_text_bench beside an earlier build's (the peer), in one run, the
# two sides taken in turn, ROUNDS rounds (default 3). Two texts of each
# size: book-like paragraphs, and the same words in a single paragraph
# without a line feed.
#   bench/text_memory.sh [BUILD_DIR] [PEER_BENCH]
# PEER_BENCH is a vellora_text_bench built from another revision (a copy of
# it, outside the build tree); without it only this build is measured.
# Figures are whole processes (reading, decoding, layout and the flushed
# write) as GNU time reports them, medians of the rounds: peak resident
# memory, and CPU time (user + system; on a shared machine the steadier
# figure) with the wall time beside it. The ratios are 80 MB over 20 MB,
# and this build over the peer. Goals: 80 MB needs at most 64 MB more than
# 20 MB, and takes about four times as long.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
PEER=${2:-}
ROUNDS=${ROUNDS:-3}
[[ -x /usr/bin/time ]] || { echo "bench/text_memory.sh needs GNU time (/usr/bin/time)" >&2; exit 1; }
cmake --build "$B" --target vellora_text_bench -j2 >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT

python3 - "$B/vellora_text_bench" "$PEER" "$W" "$ROUNDS" <<'PY'
import os, random, statistics, subprocess, sys

mine, peer, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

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
    """CPU seconds, wall seconds and peak resident megabytes of one
    conversion."""
    out = os.path.join(work, "out.pdf")
    r = subprocess.run(["/usr/bin/time", "-f", "%U %S %e %M", bench, text, out, "11"],
                       capture_output=True, text=True, check=True)
    user, system, wall, kb = r.stderr.strip().splitlines()[-1].split()
    os.remove(out)
    return float(user) + float(system), float(wall), int(kb) / 1024

sides = [("this build", mine)] + ([("peer", peer)] if peer else [])
for paragraphs in (True, False):
    kind = "paragraphs" if paragraphs else "one paragraph"
    runs = {}
    for mb in (20, 80):
        text = os.path.join(work, "text-%d-%d.txt" % (mb, paragraphs))
        make(text, mb, paragraphs)
    for _ in range(rounds):
        for mb in (20, 80):
            for name, bench in sides:
                text = os.path.join(work, "text-%d-%d.txt" % (mb, paragraphs))
                runs.setdefault((name, mb), []).append(run(bench, text))
    for mb in (20, 80):
        os.remove(os.path.join(work, "text-%d-%d.txt" % (mb, paragraphs)))
    # Medians of each figure over the rounds.
    got = {k: tuple(statistics.median(x[i] for x in v) for i in range(3)) for k, v in runs.items()}
    print("%s (%d rounds):" % (kind, rounds))
    for name, _ in sides:
        (c20, w20, m20), (c80, w80, m80) = got[name, 20], got[name, 80]
        print("  %-10s 20 MB: cpu %5.1f s (wall %5.1f) %5.0f MB;  80 MB: cpu %5.1f s (wall %5.1f) "
              "%5.0f MB;  80/20: cpu %.2f, wall %.2f, memory %.2f (%+.0f MB)"
              % (name, c20, w20, m20, c80, w80, m80, c80 / c20, w80 / w20, m80 / m20, m80 - m20))
    if peer:
        for mb in (20, 80):
            (cm, wm, mm), (cp, wp, mp) = got["this build", mb], got["peer", mb]
            print("  this build / peer at %d MB: cpu %.2f, wall %.2f, memory %.2f"
                  % (mb, cm / cp, wm / wp, mm / mp))
PY
