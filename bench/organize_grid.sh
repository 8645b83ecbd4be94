#!/usr/bin/env bash
# The grid of "Organize pages" in headless Chromium: the first screenful
# after dropping a 1,000-page PDF (beside "Pick pages" on the same PDF), the
# longest task while the mouse drags a page across the whole grid, and the
# browser's memory with 1,000 pages against 10.   bench/organize_grid.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
VELLORA_EXE="$PWD/$B/vellora" exec node bench/organize_grid.mjs
