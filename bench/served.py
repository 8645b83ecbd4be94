"""What the Python benchmarks share: Vellora started in serve-only mode, and
one timed multipart request to it."""
import http.client, json, os, subprocess, sys, time, urllib.parse, uuid


class Served:
    """The program `exe` serving with output folder `out` and staging folder
    `tmp`; stop() ends it."""

    def __init__(self, exe, out, tmp):
        env = dict(os.environ, VELLORA_SERVE_ONLY="1", VELLORA_OUT_DIR=out, TMPDIR=tmp)
        self.process = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, text=True)
        self.address = urllib.parse.urlparse(self.process.stdout.readline().strip())
        self.token = urllib.parse.parse_qs(self.address.query)["t"][0]

    def form(self, files, fields):
        """A multipart form of `files` (each a (file name, bytes, content
        type)) and the text `fields`, ready for send(): its content type and
        body. A body built once can be sent many times: a large body built
        right before it is sent makes the sending itself slower (the fresh
        pages of the sending process), which is the benchmark's cost, not
        the server's."""
        boundary = uuid.uuid4().hex
        parts = []
        for name, data, kind in files:
            parts.append(("--%s\r\nContent-Disposition: form-data; name=\"files\"; filename=\"%s\"\r\n"
                          "Content-Type: %s\r\n\r\n" % (boundary, name, kind)).encode())
            parts.append(data)
            parts.append(b"\r\n")
        for k, v in fields.items():
            parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                          % (boundary, k, v)).encode())
        parts.append(("--%s--\r\n" % boundary).encode())
        return "multipart/form-data; boundary=" + boundary, b"".join(parts)

    def send(self, route, form, query=None, timeout=900):
        """Posts `form` (from form()) to `route`, with the address's `query`
        (a dict); gives (seconds, reply), or ends the benchmark when the
        answer is not 200. The reply is read before the clock stops."""
        kind, body = form
        if query:
            route += "?" + urllib.parse.urlencode(query)
        conn = http.client.HTTPConnection(self.address.hostname, self.address.port, timeout=timeout)
        t = time.perf_counter()
        conn.request("POST", route, body, {"X-Token": self.token, "Content-Type": kind})
        r = conn.getresponse()
        reply = json.loads(r.read())
        took = time.perf_counter() - t
        conn.close()
        if r.status != 200:
            sys.exit("%s: %s" % (route, reply))
        return took, reply

    def post(self, route, files, fields, timeout=900):
        """Posts `files` (each a (file name, bytes, content type)) and the
        form `fields`; gives (seconds, reply), or ends the benchmark when the
        answer is not 200. The body is built before the clock starts, the
        reply read before it stops."""
        return self.send(route, self.form(files, fields), timeout=timeout)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def read_file(path, kind):
    """`path` as a file part for Served.post: its name, bytes and `kind`."""
    with open(path, "rb") as fh:
        return os.path.basename(path), fh.read(), kind
