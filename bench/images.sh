#!/usr/bin/env bash
# Images to PDF: twenty 12-megapixel JPEG photos posted to /api/images-to-pdf
# and published, end to end over HTTP, beside img2pdf making a PDF of the
# same files on the same disk, in one run. Reports both times, both sizes and
# their ratios.
#   bench/images.sh [BUILD_DIR] [PHOTO_DIR]
# PHOTO_DIR holds photo-NN.jpg (the shared corpus's img/ folder will do);
# without it, twenty noisy 4000x3000 photos are made with ImageMagick.
# Needs python3, Debian's img2pdf and imagemagick (the benchmark only).
# Vellora flushes every upload and passes the publisher's PDF check; img2pdf
# reads local files and flushes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
PHOTOS=${2:-}
command -v img2pdf >/dev/null || { echo "bench/images.sh needs img2pdf (apt-get install img2pdf)" >&2; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT
if [[ -z "$PHOTOS" ]]; then
  [[ -x /usr/bin/convert ]] || { echo "bench/images.sh needs imagemagick" >&2; exit 1; }
  PHOTOS="$W/photos"
  mkdir -p "$PHOTOS"
  photo() {
    /usr/bin/convert -seed "$1" -size 1000x750 plasma:fractal -blur 0x1 -resize 4000x3000\! \
      -seed "$(($1 + 100))" -attenuate 0.45 +noise Gaussian -quality 90 -sampling-factor 2x2 \
      "$(printf '%s/photo-%02d.jpg' "$PHOTOS" "$1")"
  }
  export -f photo
  export PHOTOS
  seq 1 20 | xargs -P "$(nproc)" -I{} bash -c 'photo {}'
fi
python3 - "$B/vellora" "$W" "$PHOTOS" <<'PY'
import glob, os, subprocess, sys, time
sys.path.insert(0, "bench")
from served import Served, read_file

exe, work, photos = sys.argv[1], sys.argv[2], sys.argv[3]
files = sorted(glob.glob(os.path.join(photos, "photo-*.jpg")))[:20]
if len(files) < 20:
    sys.exit("need 20 photo-NN.jpg in %s" % photos)
total = sum(os.path.getsize(f) for f in files)
for f in files:  # both sides start from a warm page cache
    open(f, "rb").read()

# The peer: img2pdf over the same files, one page per photo.
peer_pdf = os.path.join(work, "peer.pdf")
t = time.perf_counter()
subprocess.run(["img2pdf", "-o", peer_pdf] + files, check=True)
peer = time.perf_counter() - t

out, tmp = os.path.join(work, "out"), os.path.join(work, "tmp")
os.makedirs(out)
os.makedirs(tmp)
server = Served(exe, out, tmp)
try:
    ours, reply = server.post("/api/images-to-pdf", [read_file(f, "image/jpeg") for f in files],
                              {"pageSize": "fit"})
    ours_size, peer_size = os.path.getsize(reply["files"][0]), os.path.getsize(peer_pdf)
    print("photos:          %d JPEGs, %d bytes" % (len(files), total))
    print("img2pdf:         %.2f s  (%d bytes)" % (peer, peer_size))
    print("vellora (HTTP):  %.2f s  (%d bytes, %s)" % (ours, ours_size, reply["note"]))
    print("time ratio:      %.2fx img2pdf" % (ours / peer))
    print("size ratio:      %.4fx img2pdf" % (ours_size / peer_size))
finally:
    server.stop()
PY
