#!/usr/bin/env bash
# Upload intake: an upload of just under 1 GiB streamed into a workspace and flushed, beside
# dd writing the same amount with fdatasync on the same disk, in one run. With a second build
# folder (another checkout's, say), its intake runs too, turn about with this one's, so the
# two can be compared under the same conditions.
# The disk's speed swings from one minute to the next, so dd and Vellora take
# turns for a number of rounds, who goes first changing every round; each
# round's ratio is printed, and the ratio of the medians.
#   bench/intake.sh [BUILD_DIR [OTHER_BUILD_DIR]]      (ROUNDS=n, 5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
OTHER=${2:-}
ROUNDS=${ROUNDS:-5}
cmake --build "$B" --target vellora_intake_bench -j2 >/dev/null
[[ -n "$OTHER" ]] && cmake --build "$OTHER" --target vellora_intake_bench -j2 >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
# The file the client sends lives in memory where it can: on the disk, the
# system may page it out between rounds, and it would then be read from the
# very disk the upload is written to, a cost dd does not share.
S=$(mktemp -d "$([[ -d /dev/shm ]] && echo /dev/shm || echo "$W")/vellora-bench-src-XXXXXX")
trap 'rm -rf "$W" "$S"' EXIT
# The whole body may hold at most 1 GiB, multipart framing included.
head -c $(((1 << 30) - 4096)) /dev/urandom > "$S/big.bin"

# Prints one line and the MB/s figure of the run on the last line of stdout.
dd_round() {
  local line
  line=$(dd if=/dev/zero of="$W/dd.bin" bs=1M count=1024 conv=fdatasync 2>&1 | tail -1)
  rm -f "$W/dd.bin"
  echo "dd (1 GiB, conv=fdatasync): $line" >&2
  awk -v s="$(sed -E 's/.*, ([0-9.]+) s,.*/\1/' <<<"$line")" 'BEGIN { printf "%.0f\n", 1073741824 / s / 1e6 }'
}
intake_round() {
  local line
  line=$(TMPDIR="$W" "$1/vellora_intake_bench" "$S/big.bin")
  echo "vellora intake, $1 (1 GiB upload over HTTP, flushed): $line" >&2
  sed -E 's/.* ([0-9]+) MB\/s.*/\1/' <<<"$line"
}
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ddRates="" rates="" otherRates=""
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then
    ddRate=$(dd_round)
    rate=$(intake_round "$B")
    [[ -n "$OTHER" ]] && otherRate=$(intake_round "$OTHER")
  else
    [[ -n "$OTHER" ]] && otherRate=$(intake_round "$OTHER")
    rate=$(intake_round "$B")
    ddRate=$(dd_round)
  fi
  ddRates+="$ddRate " rates+="$rate "
  echo "  round $r, $B: $(awk -v a="$rate" -v b="$ddRate" 'BEGIN { printf "%.2f", a / b }') x dd"
  if [[ -n "$OTHER" ]]; then
    otherRates+="$otherRate "
    echo "  round $r, $OTHER: $(awk -v a="$otherRate" -v b="$ddRate" 'BEGIN { printf "%.2f", a / b }') x dd"
  fi
done
ddMedian=$(median <<<"${ddRates% }")
for pair in "$B:$rates" ${OTHER:+"$OTHER:$otherRates"}; do
  m=$(median <<<"$(echo ${pair#*:})")
  echo "${pair%%:*}: median $m MB/s against dd's median $ddMedian MB/s:" \
    "$(awk -v a="$m" -v b="$ddMedian" 'BEGIN { printf "%.2f", a / b }') x dd"
done
# The same upload into a workspace in memory: what the transfer itself costs,
# a floor under the figures above that no disk can lower.
if [[ -d /dev/shm ]]; then
  mkdir "$S/ws"
  echo "into memory (/dev/shm, no disk): $(TMPDIR="$S/ws" "$B/vellora_intake_bench" "$S/big.bin")"
fi
