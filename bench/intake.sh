#!/usr/bin/env bash
# Upload intake: an upload of just under 1 GiB streamed into a workspace and flushed, beside
# dd writing the same amount with fdatasync on the same disk, in one run.
#   bench/intake.sh [BUILD_DIR]      (needs curl)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
cmake --build "$B" --target vellora_intake_bench -j2 >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT
# The whole body may hold at most 1 GiB, multipart framing included.
head -c $(((1 << 30) - 4096)) /dev/urandom > "$W/big.bin"
echo "dd (1 GiB, conv=fdatasync):"
dd if=/dev/zero of="$W/dd.bin" bs=1M count=1024 conv=fdatasync 2>&1 | tail -1
rm -f "$W/dd.bin"
echo "vellora intake (1 GiB upload over HTTP, flushed):"
TMPDIR="$W" "$B/vellora_intake_bench" "$W/big.bin"
