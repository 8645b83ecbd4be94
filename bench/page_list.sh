#!/usr/bin/env bash
# What a page list of a megabyte costs, end to end over HTTP: rotate with a
# list of 262,144 tokens ("1-2,1-2,…") beside qpdf --rotate with the same
# list on the same file in the same run, and Extract pages with that list
# and with it made invalid by its last token. Each time is given beside the
# same request with the short list "1-2", so the difference is what the
# list itself costs; the CPU seconds are the server's own (from /proc).
#   bench/page_list.sh [BUILD_DIR]
# Needs python3 and qpdf.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
for t in qpdf python3; do
  command -v "$t" >/dev/null || { echo "bench/page_list.sh needs $t" >&2; exit 1; }
done
W=$(mktemp -d "${TMPDIR:-/tmp}/vellora-bench-XXXXXX")
trap 'rm -rf "$W"' EXIT
python3 - "$B/vellora" "$W" <<'PY'
import http.client, json, os, subprocess, sys, time, urllib.parse, uuid

exe, work = sys.argv[1], sys.argv[2]

def three_pages(path):
    """A plain three-page PDF, written by hand and tidied by qpdf."""
    objs = ["<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"]
    objs += ["<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"] * 3
    out, offsets = "%PDF-1.7\n", []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (i, o)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += "".join("%010d 00000 n \n" % o for o in offsets)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    raw = path + ".raw"
    open(raw, "w").write(out)
    subprocess.run(["qpdf", raw, path], check=True)

pdf = os.path.join(work, "report.pdf")
three_pages(pdf)
long_list = ",".join(["1-2"] * 262144)
short_list = "1-2"

out, tmp = os.path.join(work, "out"), os.path.join(work, "tmp")
os.makedirs(out)
os.makedirs(tmp)
env = dict(os.environ, VELLORA_SERVE_ONLY="1", VELLORA_OUT_DIR=out, TMPDIR=tmp)
server = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, text=True)
address = urllib.parse.urlparse(server.stdout.readline().strip())
token = urllib.parse.parse_qs(address.query)["t"][0]
tick = os.sysconf("SC_CLK_TCK")

def cpu():
    """The server's user and system CPU seconds so far."""
    fields = open("/proc/%d/stat" % server.pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

def post(route, fields, status=200):
    """Posts the PDF and the fields; gives (wall seconds, CPU seconds, reply)."""
    boundary = uuid.uuid4().hex
    body = ("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"report.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\n" % boundary).encode()
    body += open(pdf, "rb").read() + b"\r\n"
    for k, v in dict(fields, outDir=out).items():
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                 % (boundary, k, v)).encode()
    body += ("--%s--\r\n" % boundary).encode()
    conn = http.client.HTTPConnection(address.hostname, address.port, timeout=900)
    c, t = cpu(), time.perf_counter()
    conn.request("POST", route, body,
                 {"X-Token": token, "Content-Type": "multipart/form-data; boundary=" + boundary})
    r = conn.getresponse()
    reply = json.loads(r.read())
    took, used = time.perf_counter() - t, cpu() - c
    conn.close()
    if r.status != status:
        sys.exit("%s: %d %s" % (route, r.status, reply))
    return took, used, reply

def best(f, n=5):
    """The fastest of n runs (wall, CPU, reply of that run)."""
    return min((f() for _ in range(n)), key=lambda r: r[0])

def peer(pages):
    args = os.path.join(work, "args")
    with open(args, "w") as fh:  # one argument a line; a megabyte is past the limit of one
        fh.write("%s\n--rotate=+90:%s\n%s\n" % (pdf, pages, os.path.join(work, "q.pdf")))
    t = time.perf_counter()
    subprocess.run(["qpdf", "@" + args], check=True)
    return time.perf_counter() - t

try:
    print("page list of %d bytes (%d tokens)" % (len(long_list), long_list.count(",") + 1))
    q_short = min(peer(short_list) for _ in range(5))
    q_long = min(peer(long_list) for _ in range(5))
    r_short = best(lambda: post("/api/rotate", {"pages": short_list}))
    r_long = best(lambda: post("/api/rotate", {"pages": long_list}))
    print("rotate:  qpdf %.3f s (list adds %.3f s)   vellora %.3f s (list adds %.3f s, "
          "%.2f s CPU)   ratio of the list's cost %.2fx"
          % (q_long, q_long - q_short, r_long[0], r_long[0] - r_short[0], r_long[1],
             (r_long[0] - r_short[0]) / max(q_long - q_short, 1e-6)))
    x_short = best(lambda: post("/api/split", {"mode": "range", "pages": short_list}))
    x_long = best(lambda: post("/api/split", {"mode": "range", "pages": long_list}))
    print("extract: vellora %.3f s (list adds %.3f s, %.2f s CPU), file name %d bytes"
          % (x_long[0], x_long[0] - x_short[0], x_long[1],
             len(os.path.basename(x_long[2]["files"][0]).encode())))
    bad = best(lambda: post("/api/split", {"mode": "range", "pages": long_list + ",x"}, 400))
    print("refused: vellora %.3f s (list adds %.3f s, %.2f s CPU), message %d bytes"
          % (bad[0], bad[0] - x_short[0], bad[1], len(bad[2]["error"].encode())))
finally:
    server.terminate()
    server.wait()
PY
