#!/usr/bin/env bash
# The page in headless Chromium: load to a usable tool list, and a Merge
# from the click to the result card beside the same request sent straight
# to the server; medians of 10.   bench/page.sh [BUILD_DIR] [CORPUS]
# The Merge takes two small PDFs of the benchmark corpus
# (../shared/bench/make-corpus.sh, default /tmp/bench-corpus) when it is
# there, else two small PDFs it makes itself.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
CORPUS=${2:-/tmp/bench-corpus} VELLORA_EXE="$PWD/$B/vellora" exec node bench/page.mjs
