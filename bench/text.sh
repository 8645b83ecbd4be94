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
# Chromium's is the whole browser run with a fresh profile. Both wall time
# and CPU time (user + system, child processes included) are shown: on a
# busy machine the CPU time is the steadier figure.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
C=${2:-/tmp/bench-corpus}
for t in chromium pdfinfo python3; do
  command -v "$t" >/dev/null || { echo "bench/text.sh needs $t" >&2; exit 1; }
done
[[ -f "$C/MANIFEST.tsv" ]] || { echo "bench/text.sh: no corpus in $C (run make-corpus.sh $C)" >&2; exit 1; }
cmake --build "$B" --target vellora_text_bench -j2 >/dev/null
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT

python3 - "$B/vellora_text_bench" "$C" "$W" <<'PY'
import ctypes, os, resource, signal, subprocess, sys, time

bench, corpus, work = sys.argv[1:]

# Become the reaper of orphaned descendants, so that the CPU time of a
# browser's helper processes is counted even when their parent went first.
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER

def cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime

def run(argv):
    """Wall seconds and CPU seconds (user + system, of the command and every
    process it started) of one command, and its standard output."""
    c0, t = cpu(), time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read().decode()
    status = p.wait()
    wall = time.perf_counter() - t
    # Reap what it left behind; anything still there after 10 s is stopped.
    deadline = time.time() + 10
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            if time.time() > deadline:
                for line in subprocess.run(["ps", "-o", "pid=", "--ppid", str(os.getpid())],
                                           capture_output=True, text=True).stdout.split():
                    try:
                        os.kill(int(line), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            time.sleep(0.05)
    if status != 0:
        sys.exit("%s failed" % argv[0])
    return wall, cpu() - c0, out

def pages(pdf):
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout
    return int(next(l.split()[1] for l in info.splitlines() if l.startswith("Pages:")))

for name in ("mixed-1mb", "notes-20k"):
    mine, theirs = "%s/%s-vellora.pdf" % (work, name), "%s/%s-chromium.pdf" % (work, name)
    vw, vc, out = run([bench, "%s/text/%s.txt" % (corpus, name), mine, "11"])
    conv = out.split()[0]
    # root needs --no-sandbox; the rest keeps the browser from doing
    # anything but printing.
    cw, cc, _ = run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=%s/profile-%s" % (work, name),
                     "--no-pdf-header-footer", "--print-to-pdf=" + theirs,
                     "file://" + os.path.realpath("%s/text/%s.html" % (corpus, name))])
    vs, cs = os.path.getsize(mine), os.path.getsize(theirs)
    print("%s:" % name)
    print("  vellora   %4d pages %9d bytes  wall %6.2f s  cpu %6.2f s  (conversion %s s)"
          % (pages(mine), vs, vw, vc, conv))
    print("  chromium  %4d pages %9d bytes  wall %6.2f s  cpu %6.2f s" % (pages(theirs), cs, cw, cc))
    print("  vellora / chromium: size %.2f, wall time %.3f, cpu time %.3f" % (vs / cs, vw / cw, vc / cc))
PY
