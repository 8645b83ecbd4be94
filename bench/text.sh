#!/usr/bin/env bash
# Text to PDF: renderTextPDF at 11 points beside Debian's headless Chromium
# printing the HTML rendering of the same text, in one run, for the ~1 MB
# mixed-script text (Latin, Greek, Cyrillic, Hebrew, Arabic, CJK) and the
# ~20 KB Latin notes of the benchmark corpus. Prints pages, sizes, times
# and the ratios Vellora / Chromium.
#   bench/text.sh [BUILD_DIR] [CORPUS_DIR]
# CORPUS_DIR (default /tmp/bench-corpus) is the shared benchmark corpus made
# by make-corpus.sh. Needs Debian's chromium (the benchmark only) and
# poppler-utils. Both sides use the machine's own fonts through fontconfig.
#
# Vellora's time is the whole bench process (start, reading the text, the
# conversion and the flushed write) and, in brackets, the conversion alone;
# Chromium's is the whole browser run with a fresh profile.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
C=${2:-/tmp/bench-corpus}
for t in chromium pdfinfo; do
  command -v "$t" >/dev/null || { echo "bench/text.sh needs $t" >&2; exit 1; }
done
[[ -f "$C/MANIFEST.tsv" ]] || { echo "bench/text.sh: no corpus in $C (run make-corpus.sh $C)" >&2; exit 1; }
cmake --build "$B" --target vellora_text_bench -j2 >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT

now() { date +%s.%N; }
pages() { pdfinfo "$1" | awk '/^Pages:/ {print $2}'; }
size() { stat -c %s "$1"; }

for name in mixed-1mb notes-20k; do
  t0=$(now)
  conv=$("$B/vellora_text_bench" "$C/text/$name.txt" "$W/$name-vellora.pdf" 11 | awk '{print $1}')
  t1=$(now)
  # root needs --no-sandbox; the rest keeps the browser from doing anything
  # but printing.
  chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$W/profile-$name" --no-pdf-header-footer \
    --print-to-pdf="$W/$name-chromium.pdf" "file://$(realpath "$C/text/$name.html")" \
    >/dev/null 2>&1
  t2=$(now)
  python3 - "$name" "$t0" "$t1" "$t2" "$conv" \
    "$(pages "$W/$name-vellora.pdf")" "$(size "$W/$name-vellora.pdf")" \
    "$(pages "$W/$name-chromium.pdf")" "$(size "$W/$name-chromium.pdf")" <<'PY'
import sys
name, t0, t1, t2, conv, vp, vs, cp, cs = sys.argv[1:]
tv, tc = float(t1) - float(t0), float(t2) - float(t1)
print("%s:" % name)
print("  vellora   %4s pages %9d bytes %7.2f s (conversion %s s)" % (vp, int(vs), tv, conv))
print("  chromium  %4s pages %9d bytes %7.2f s" % (cp, int(cs), tc))
print("  ratio vellora/chromium: size %.2f, time %.3f" % (int(vs) / int(cs), tv / tc))
PY
done
