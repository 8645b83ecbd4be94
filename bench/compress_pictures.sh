#!/usr/bin/env bash
# Compress with smaller and smallest pictures, end to end over HTTP, beside
# Ghostscript's pdfwrite bringing pictures down to the same resolution, on
# the same picture-heavy files in the same run.
#   bench/compress_pictures.sh [BUILD_DIR]
# BUILD_DIR (default build) holds a built vellora; the script builds the
# vellora_ssim tool there. The corpus, made by bench/pictures_corpus.py from a
# fixed seed, goes to ${CORPUS:-/tmp/vellora-pictures-corpus} and is reused
# by later runs (delete the folder to make it again); when the shared
# corpus's /tmp/bench-corpus/MANIFEST.tsv is there, its image/photos-20.pdf
# and image/scan-30.pdf run too.
# Needs (the benchmark only, from Debian): ghostscript, poppler-utils, qpdf,
# img2pdf, imagemagick, python3-reportlab, python3-numpy, python3-pil.
#
#   smaller   pictures=smaller  vs gs -dPDFSETTINGS=/ebook (150 per inch)
#   smallest  pictures=smallest vs gs -dPDFSETTINGS=/screen at 96 per inch
#
# Vellora's time runs from sending the upload to reading the reply (the
# intake check, the work, the flush and the publisher's check of the result);
# Ghostscript's is one process per file on local files. ROUNDS (default 1)
# runs each file and setting that many times, both sides one after the other,
# and takes the medians.
#
# Prints the corpus (pages, size), then per setting and file: sizes, times,
# their ratios (Vellora / Ghostscript, below 1 is better for Vellora) and the
# look, the mean SSIM (tests/ssim.h) of every page rendered by pdftoppm at 96
# per inch in grey, against the input's; then what each output kept of the
# input (bookmarks, links, form fields, text as pdftotext extracts it), the
# targets with pass or fail, and a summary to paste into a report.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
CORPUS=${CORPUS:-/tmp/vellora-pictures-corpus}
ROUNDS=${ROUNDS:-1}

need() {  # need COMMAND DEBIAN_PACKAGE
  command -v "$1" >/dev/null || {
    echo "bench/compress_pictures.sh needs $1: apt-get install -y $2" >&2
    exit 1
  }
}
need gs ghostscript
need pdftoppm poppler-utils
need pdftotext poppler-utils
need qpdf qpdf
need img2pdf img2pdf
need cmake cmake
# /usr/local/bin may hold a stand-in convert that is not ImageMagick.
[[ -x /usr/bin/convert ]] || { echo "bench/compress_pictures.sh needs ImageMagick: apt-get install -y imagemagick" >&2; exit 1; }
PY=
for p in python3 /usr/bin/python3; do
  if command -v "$p" >/dev/null && "$p" -c "import reportlab, numpy, PIL" 2>/dev/null; then PY=$p; break; fi
done
[[ -n $PY ]] || { echo "bench/compress_pictures.sh needs python3 with reportlab, numpy and PIL: apt-get install -y python3-reportlab python3-numpy python3-pil" >&2; exit 1; }
[[ -x $B/vellora ]] || { echo "bench/compress_pictures.sh: no $B/vellora (cmake --build $B --target vellora)" >&2; exit 1; }
# A build folder configured before the tool was added learns of it from a
# fresh configure.
cmake --build "$B" --target vellora_ssim >/dev/null 2>&1 || cmake -S . -B "$B" >/dev/null
cmake --build "$B" --target vellora_ssim >/dev/null

echo "corpus in $CORPUS"
"$PY" bench/pictures_corpus.py "$CORPUS"
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-pictures-XXXXXX")
trap 'rm -rf "$W"' EXIT
"$PY" - "$B" "$W" "$CORPUS" "$ROUNDS" <<'PY'
import glob, json, os, shutil, statistics, subprocess, sys, time
sys.path.insert(0, "bench")
from served import Served, read_file

build, work, corpus, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ssim_tool = os.path.join(build, "vellora_ssim")
SETTINGS = {
    "smaller": ["-dPDFSETTINGS=/ebook"],
    "smallest": ["-dPDFSETTINGS=/screen", "-dColorImageResolution=96", "-dGrayImageResolution=96"],
}

def fresh(name):
    d = os.path.join(work, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d

def output(argv):
    return subprocess.run(argv, check=True, capture_output=True).stdout

# ------------------------------------------------------------ what a file holds

def kept(pdf):
    """Bookmarks (outline items), /Link annotations, terminal form fields and
    the text as pdftotext extracts it, white space collapsed."""
    r = subprocess.run(["qpdf", "--json", pdf], capture_output=True)
    if r.returncode not in (0, 3):  # 3: qpdf only warned
        sys.exit("qpdf --json %s: %s" % (pdf, r.stderr.decode()))
    j = json.loads(r.stdout)
    objects = j["qpdf"][1]

    def value(v):
        """`v` with an indirect reference looked up."""
        while isinstance(v, str) and v.endswith(" R"):
            o = objects.get("obj:" + v, {})
            v = o.get("value", o.get("stream", {}).get("dict"))
        return v

    def count(items):
        return sum(1 + count(i.get("kids", [])) for i in items)

    links = 0
    for page in j["pages"]:
        for a in value(value(page["object"]).get("/Annots")) or []:
            links += (value(a) or {}).get("/Subtype") == "/Link"
    fields = len({f["fullname"] for f in j["acroform"]["fields"]})
    text = " ".join(subprocess.run(["pdftotext", "-q", pdf, "-"], capture_output=True)
                    .stdout.decode(errors="replace").split())
    return {"bookmarks": count(j["outlines"]), "links": links, "fields": fields, "text": text}

def render(pdf, name):
    """The pages of `pdf` rendered in grey at 96 per inch: the files, in order."""
    d = fresh("render-" + name)
    subprocess.run(["pdftoppm", "-q", "-r", "96", "-gray", pdf, os.path.join(d, "p")], check=True)
    return sorted(glob.glob(os.path.join(d, "p-*.pgm")))

def size(pgm):
    """The width and height in the header of the PGM file pdftoppm wrote."""
    with open(pgm, "rb") as fh:
        return fh.read(64).split()[1:3]

def look(theirs, pages, label):
    """The mean SSIM over the input's `pages` of the rendered pages
    `theirs`; a missing page, or one of another size, counts 0."""
    pairs = [f for a, b in zip(pages, theirs) for f in (a, b)]
    if len(theirs) != len(pages) or any(size(a) != size(b) for a, b in zip(pages, theirs)):
        print("  (%s: pages missing or of another size: they count 0 in the SSIM)" % label)
    got = [float(v) for v in output([ssim_tool] + pairs).split()] if pairs else []
    return sum(got) / len(pages) if pages else 0

# ------------------------------------------------------------------ the run

files = sorted(glob.glob(os.path.join(corpus, "*.pdf")))
shared = "/tmp/bench-corpus"
if os.path.exists(os.path.join(shared, "MANIFEST.tsv")):
    files += [os.path.join(shared, "image", n) for n in ("photos-20.pdf", "scan-30.pdf")
              if os.path.exists(os.path.join(shared, "image", n))]
else:
    print("(no %s/MANIFEST.tsv: the shared photos-20 and scan-30 are left out)" % shared)

print("\n%-18s %6s %12s" % ("file", "pages", "bytes"))
for f in files:
    print("%-18s %6s %12d" % (os.path.basename(f), output(["qpdf", "--show-npages", f]).decode().strip(),
                              os.path.getsize(f)))

server = Served(os.path.join(build, "vellora"), fresh("out"), fresh("tmp"))
results = {s: [] for s in SETTINGS}
try:
    for f in files:
        name = os.path.basename(f)[:-4]
        with open(f, "rb") as fh:
            fh.read()  # both sides start from a warm page cache
        source = {"kept": kept(f), "pages": render(f, "in")}
        for setting, options in SETTINGS.items():
            form = server.form([read_file(f, "application/pdf")], {"pictures": setting})
            peer_out = os.path.join(work, "gs.pdf")
            mine, theirs, reply = [], [], None
            for _ in range(rounds):
                t = time.perf_counter()
                subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite"]
                               + options + ["-sOutputFile=" + peer_out, f], check=True,
                               stdout=subprocess.DEVNULL)
                theirs.append(time.perf_counter() - t)
                took, reply = server.send("/api/compress", form, {"outDir": fresh("o")})
                mine.append(took)
            ours = reply["files"][0]
            row = {"file": name, "input": os.path.getsize(f), "vellora": os.path.getsize(ours),
                   "peer": os.path.getsize(peer_out), "t_vellora": statistics.median(mine),
                   "t_peer": statistics.median(theirs)}
            row["ssim_vellora"] = look(render(ours, "v"), source["pages"], "vellora " + name)
            row["ssim_peer"] = look(render(peer_out, "p"), source["pages"], "gs " + name)
            row["kept"] = (source["kept"], kept(ours), kept(peer_out))
            results[setting].append(row)
            print("  %s %s: %.2fx size, %.2fx time" % (name, setting, row["vellora"] / row["peer"],
                                                       row["t_vellora"] / row["t_peer"]), flush=True)
finally:
    server.stop()

# ---------------------------------------------------------------- figures

summary = []
for setting, rows in results.items():
    print("\n%s (sizes in bytes, times in seconds; ratios are Vellora / Ghostscript)" % setting)
    print("%-18s %11s %11s %11s %6s %7s %7s %6s %7s %7s"
          % ("file", "input", "vellora", "gs", "size", "t vel", "t gs", "time", "ssim v", "ssim gs"))
    for r in rows:
        print("%-18s %11d %11d %11d %6.2f %7.2f %7.2f %6.2f %7.4f %7.4f"
              % (r["file"], r["input"], r["vellora"], r["peer"], r["vellora"] / r["peer"],
                 r["t_vellora"], r["t_peer"], r["t_vellora"] / r["t_peer"], r["ssim_vellora"],
                 r["ssim_peer"]))
    tot = {k: sum(r[k] for r in rows) for k in ("input", "vellora", "peer", "t_vellora", "t_peer")}
    sv = statistics.mean(r["ssim_vellora"] for r in rows)
    sp = statistics.mean(r["ssim_peer"] for r in rows)
    print("%-18s %11d %11d %11d %6.2f %7.2f %7.2f %6.2f %7.4f %7.4f"
          % ("total / mean", tot["input"], tot["vellora"], tot["peer"], tot["vellora"] / tot["peer"],
             tot["t_vellora"], tot["t_peer"], tot["t_vellora"] / tot["t_peer"], sv, sp))

    print("\n%s: kept, input / vellora / gs" % setting)
    print("%-18s %-12s %-12s %-12s %-9s" % ("file", "bookmarks", "links", "fields", "text v/gs"))
    lost = []
    for r in rows:
        i, v, p = r["kept"]
        cells = ["%d/%d/%d" % (i[k], v[k], p[k]) for k in ("bookmarks", "links", "fields")]
        text = ["yes" if x["text"] == i["text"] else "no" for x in (v, p)]
        print("%-18s %-12s %-12s %-12s %-9s" % (r["file"], *cells, "/".join(text)))
        if any(v[k] != i[k] for k in ("bookmarks", "links", "fields")) or text[0] == "no":
            lost.append(r["file"])

    bigger = ["%s %.2fx" % (r["file"], r["vellora"] / r["peer"]) for r in rows if r["vellora"] > r["peer"]]
    larger_than_input = [r["file"] for r in rows if r["vellora"] > r["input"]]
    targets = [
        ("total size <= 1.0x gs", tot["vellora"] / tot["peer"], tot["vellora"] <= tot["peer"]),
        ("total time <= 0.5x gs", tot["t_vellora"] / tot["t_peer"], tot["t_vellora"] <= 0.5 * tot["t_peer"]),
        ("mean SSIM - gs's >= 0", sv - sp, sv >= sp),
    ]
    print("\n%s targets:" % setting)
    for label, figure, ok in targets:
        print("  %-24s %8.4f  %s" % (label, figure, "pass" if ok else "FAIL"))
    print("  files where vellora is bigger than gs: %s" % (", ".join(bigger) or "none"))
    print("  files where vellora is bigger than the input: %s" % (", ".join(larger_than_input) or "none"))
    print("  files where vellora lost bookmarks, links, fields or text: %s" % (", ".join(lost) or "none"))
    summary.append("%-8s size %.2fx gs (%.1f of %.1f MB in, gs %.1f MB)  time %.2fx gs (%.1f s vs %.1f s)"
                   "  SSIM %.4f vs gs %.4f   targets: %s"
                   % (setting, tot["vellora"] / tot["peer"], tot["vellora"] / 1e6, tot["input"] / 1e6,
                      tot["peer"] / 1e6, tot["t_vellora"] / tot["t_peer"], tot["t_vellora"], tot["t_peer"],
                      sv, sp, " ".join(("pass" if ok else "FAIL") for _, _, ok in targets)))

print("\n---- summary: compress pictures, %d files, rounds %d, Vellora vs Ghostscript pdfwrite ----"
      % (len(files), rounds))
for line in summary:
    print(line)
PY
