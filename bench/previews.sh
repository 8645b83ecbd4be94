#!/usr/bin/env bash
# The file list's previews and the page picker in headless Chromium: the
# first screenful of previews after dropping 1,000 PDFs, the longest task
# meanwhile, the browser's memory with 1,000 rows against 10, and the
# picker's first screenful on a 1,000-page PDF.   bench/previews.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
VELLORA_EXE="$PWD/$B/vellora" exec node bench/previews.mjs
