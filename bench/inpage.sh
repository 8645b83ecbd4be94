#!/usr/bin/env bash
# PDF to Images and PDF to Text in the page (headless Chromium, the real
# program in serve-only mode) beside the peer tools, in one run:
#   report-40.pdf at 150 dpi to PNG    beside mutool draw -r 150 and pdftoppm -png -r 150
#   photos-20.pdf at 150 dpi to JPEG   beside pdftoppm -jpeg -r 150, with the
#                                      engine's JPEG decoder and PDF.js's own, and
#                                      the pixels of three pages compared
#   book-1000.pdf to text              beside pdftotext and PDF.js's own text
#                                      extraction alone, medians of 3 rounds
#   book-1000.pdf to JPEG at 72 dpi    the browser's peak memory, 40 pages against 1000
# Our times run from the call of the module's run to its result: the last
# file published. Peers write their pictures to the same disk.
#   bench/inpage.sh [BUILD_DIR] [CORPUS] [report|photos|book|memory|all]
# The corpus comes from ../shared/bench/make-corpus.sh (default
# /tmp/bench-corpus). Needs mupdf-tools and poppler-utils for the peers and
# ImageMagick for the pixel comparison (apt-get install; the benchmark only).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
CORPUS=${2:-/tmp/bench-corpus}
for t in mutool pdftoppm pdftotext compare; do
  command -v "$t" >/dev/null || { echo "bench/inpage.sh needs $t" >&2; exit 1; }
done
[ -f "$CORPUS/text/book-1000.pdf" ] || { echo "no corpus in $CORPUS: run make-corpus.sh" >&2; exit 1; }
VELLORA_EXE="$PWD/$B/vellora" exec node bench/inpage.mjs "$CORPUS" "${3:-all}"
