#!/usr/bin/python3
"""HTTP server for the engine tests: what real servers won't do on demand.

Serves files from --root at /f/<name>; query parameters change the answer:
  ignore_range=1     answer every request with 200 and the whole file
  refuse_first=K     the same for the first K requests whose Range does not start at 0 (K=-1: all)
  drop=N&times=K     close the connection after N body bytes, the first K requests of this path
  range503=K         answer 503 to the first K requests that carry a Range (K=-1: always)
  busy=1             answer 503 to every Range that does not start at 0 (ra=S: Retry-After S,
                     default 0, for this and range503)
  first503=K         answer 503 to the first K requests of this path, with or without a Range
  chunked=1          no Content-Length: the body goes in chunks (a drop leaves the last one out)
  badchunk=N         with chunked=1: after N body bytes, a chunk whose size is not hexadecimal
  stall=S            send half of the answer, then nothing for S seconds
  tail_stall=T       an answer to a Range sends all of its body but the last T bytes, then nothing
                     for 30 s (every connection stalls short of its range's end, for ever)
  last_redo=N        for the last range of a split: the first answer ends after N body bytes, the
                     second is the whole file with 200 (a refused range), later ones are honoured
  auth=user:pw       401 unless that basic login is sent
  need_chrome=1      406 unless the User-Agent names Chrome (loc406=<location>: with that Location)
  cd=<header value>  Content-Disposition header
  type=<mime>        Content-Type (default application/octet-stream)
  nolength=1         no Content-Length: the body ends with the connection
  firstdrop=N        the first request for each range end (one per connection of a split) ends
                     after N body bytes; every later one sends its headers, then nothing for 30 s
  cut=N              every answer ends at file offset N, whatever it announced (cut short for good)
  rate=B             each answer's body goes at about B bytes per second
  rate_once=B        the same for the first answer of this path only
  overlong=N         an answer to a request without a Range announces the file's length and
                     carries N bytes more (chunked, with the Content-Length line all the same)
  announce=N         a 200 answer announces N bytes in its Content-Length, whatever it carries
  gzip=1             the whole file gzip-compressed with Content-Encoding: gzip, asked or not
  moved=<name>&to=L  once the file <name> exists in --root, 302 to L (a link that moved since)
Every /f/ answer carries an ETag (from the file's modification time and size) and Last-Modified,
and honours If-Range as nginx does (a Range whose If-Range is not the file's own gets the whole
file with 200); etag=V sends the ETag "V" and a fixed Last-Modified whatever the file is (a server
whose validators never change; with realdate=1 the Last-Modified is the file's own, so that only
the date tells a new file), noifrange=1 honours every Range whatever its If-Range says.
Other paths:
  /redirect?to=<location>            302 to that location (taken as it is); body=N: with N
                                     bytes of body
  /chain/<n>?to=<location>           n redirections, then to the location
  /loop                              302 to itself, for ever
  /slow?s=S                          nothing at all for S seconds, then 404
  /any/<path>?file=<name>&...        the file /f/<name> with the same switches, under any link
Every request is logged to --log as one JSON line (path, method, headers, t: arrival time).
--bind A: the address listened on (default 127.0.0.1).
--tls KIND --tls-dir D: HTTPS with a certificate of that kind, made at start; D/ca.pem is the
authority that signed it: "expired" (for localhost, valid until yesterday), "othername" (for
other.example only), "selfsigned" (for localhost, signed by itself; D/ca.pem is that certificate).
--listen-when F: the port is bound at once but connections are refused until the file F exists (a
server starting up).
"""
import argparse, base64, email.utils, gzip, json, os, socket, sys, threading, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

counters = {}
lock = threading.Lock()


def bump(key):
    with lock:
        counters[key] = counters.get(key, 0) + 1
        return counters[key]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log_request_line(self):
        entry = {"path": self.path, "method": self.command, "headers": {k: v for k, v in self.headers.items()},
                 "t": time.time()}
        with lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def small(self, code, headers=(), body=b""):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.log_request_line()
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        if path == "/slow":
            time.sleep(float(q.get("s", "30")))
            return self.small(404)
        if path == "/loop":
            return self.small(302, [("Location", "/loop")])
        if path == "/redirect":
            return self.small(302, [("Location", q.get("to", "/"))], b"r" * int(q.get("body", "0")))
        if path.startswith("/chain/"):
            n = int(path.split("/")[2])
            target = q.get("to", "/") if n <= 0 else "/chain/%d?%s" % (n - 1, url.query)
            return self.small(302, [("Location", target)])
        if path.startswith("/any/") and "file" in q:
            path = "/f/" + q["file"]  # any link, served the file named
        if not path.startswith("/f/"):
            return self.small(404, body=b"not here")
        if "moved" in q and os.path.isfile(os.path.join(self.server.root, os.path.basename(q["moved"]))):
            return self.small(302, [("Location", q.get("to", "/"))])
        if "auth" in q:
            want = "Basic " + base64.b64encode(q["auth"].encode()).decode()
            if self.headers.get("Authorization") != want:
                return self.small(401, [("WWW-Authenticate", 'Basic realm="test"')], b"login")
        if q.get("need_chrome") and "Chrome" not in self.headers.get("User-Agent", ""):
            extra = [("Location", q["loc406"])] if "loc406" in q else []
            return self.small(406, extra, b"not acceptable")
        name = urllib.parse.unquote(path[3:])
        full = os.path.join(self.server.root, name)
        if "/" in name or not os.path.isfile(full):
            return self.small(404, body=b"no file")
        with open(full, "rb") as f:
            data = f.read()
        st = os.stat(full)
        if "etag" in q:
            etag, modified = '"%s"' % q["etag"], "Mon, 01 Jan 2024 00:00:00 GMT"
            if q.get("realdate"):
                modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        else:
            etag = '"%x-%x"' % (st.st_mtime_ns, st.st_size)
            modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        validators = [("ETag", etag), ("Last-Modified", modified)]
        rng = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if rng and if_range and not q.get("noifrange") and if_range not in (etag, modified):
            rng = None  # another file than the one asked about: the whole of this one
        if q.get("gzip"):
            body = gzip.compress(data, mtime=0)
            self.send_response(200)
            self.send_header("Content-Type", q.get("type", "application/octet-stream"))
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            for k, v in validators:
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            return
        busy = [("Retry-After", q.get("ra", "0"))]
        if "first503" in q and bump(("first503", self.path)) <= int(q["first503"]):
            return self.small(503, busy, b"busy busy busy busy")
        if rng and "range503" in q:
            k = int(q["range503"])
            if k < 0 or bump(("503", self.path)) <= k:
                return self.small(503, busy, b"busy busy busy busy")
        if rng and q.get("busy") and not rng.startswith("bytes=0-"):
            return self.small(503, busy, b"busy busy busy busy")
        start, end = 0, len(data) - 1
        code = 200
        refuse = False
        if rng and "refuse_first" in q and not rng.startswith("bytes=0-"):
            k = int(q["refuse_first"])
            refuse = k < 0 or bump(("refuse", url.path)) <= k
        redo = 0
        if rng and "last_redo" in q and rng.endswith("-%d" % (len(data) - 1)) and not rng.startswith("bytes=0-"):
            redo = bump(("redo", self.path))
            refuse = refuse or redo == 2
        if rng and not q.get("ignore_range") and not refuse and rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            start = int(a) if a else 0
            end = min(int(b), len(data) - 1) if b else len(data) - 1
            code = 206
        body = data[start:end + 1]
        self.send_response(code)
        self.send_header("Content-Type", q.get("type", "application/octet-stream"))
        if "cd" in q:
            self.send_header("Content-Disposition", q["cd"])
        if code == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.send_header("Accept-Ranges", "bytes")
        for k, v in validators:
            self.send_header(k, v)
        overlong = 0 if self.headers.get("Range") else int(q.get("overlong", "0"))
        chunked = bool(q.get("chunked")) or overlong > 0
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            if overlong:
                self.send_header("Content-Length", str(len(body)))
                body += b"+" * overlong
        elif q.get("nolength"):
            self.send_header("Connection", "close")
            self.close_connection = True
        elif "announce" in q and code == 200:
            self.send_header("Content-Length", q["announce"])
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        limit = len(body)
        if redo == 1:
            limit = min(limit, int(q["last_redo"]))
        if "firstdrop" in q and rng:
            if bump(("firstdrop", self.path, rng.rpartition("-")[2])) == 1:
                limit = min(limit, int(q["firstdrop"]))
            else:
                self.wfile.flush()
                time.sleep(30)
                return
        if "drop" in q and bump(("drop", self.path, rng)) <= int(q.get("times", "1")):
            limit = min(limit, int(q["drop"]))
        if "cut" in q:
            limit = min(limit, max(0, int(q["cut"]) - start))
        if "tail_stall" in q and rng:
            self.wfile.write(body[:max(0, min(limit, len(body) - int(q["tail_stall"])))])
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
            return
        if "stall" in q:
            half = len(body) // 2
            self.wfile.write(body[:half])
            self.wfile.flush()
            time.sleep(float(q["stall"]))
            body = body[half:]
            limit -= half
        try:
            if chunked:
                if "badchunk" in q:
                    limit = min(limit, int(q["badchunk"]))
                sent = body[:max(0, limit)]
                for i in range(0, len(sent), 65536):
                    piece = sent[i:i + 65536]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                if "badchunk" in q:
                    self.wfile.write(b"zz\r\nnot a chunk\r\n")
                    limit = len(body)  # the connection stays as it is: the client must see the fault
                elif limit >= len(body):
                    self.wfile.write(b"0\r\n\r\n")
            elif "rate" in q or ("rate_once" in q and bump(("rate_once", url.path)) == 1):
                step = max(1, int(q.get("rate", q.get("rate_once"))) // 10)
                for i in range(0, max(0, limit), step):
                    self.wfile.write(body[i:min(i + step, limit)])
                    self.wfile.flush()
                    time.sleep(0.1)
            else:
                self.wfile.write(body[:max(0, limit)])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        if limit < len(body):
            # a clean close after the bytes sent: the client sees a short answer
            self.close_connection = True


def make_certificate(kind, folder):
    """The server's key and certificate files, and the authority's certificate in folder/ca.pem."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    def name(cn):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    def pem(cert):
        return cert.public_bytes(serialization.Encoding.PEM)

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(name("Scripted Test CA")).issuer_name(name("Scripted Test CA"))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=30)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    host = "other.example" if kind == "othername" else "localhost"
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=2)
    if kind == "expired":
        start, end = now - datetime.timedelta(days=10), now - datetime.timedelta(days=1)
    issuer, signer = (name(host), key) if kind == "selfsigned" else (ca.subject, ca_key)
    cert = (x509.CertificateBuilder().subject_name(name(host)).issuer_name(issuer).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .sign(signer, hashes.SHA256()))
    paths = [os.path.join(folder, n) for n in ("server.pem", "server.key", "ca.pem")]
    with open(paths[0], "wb") as f:
        f.write(pem(cert))
    with open(paths[1], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(paths[2], "wb") as f:
        f.write(pem(cert if kind == "selfsigned" else ca))
    return paths[0], paths[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--listen-when", default="")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--tls", default="")
    ap.add_argument("--tls-dir", default="")
    args = ap.parse_args()
    server = ThreadingHTTPServer((args.bind, args.port), Handler, bind_and_activate=False)
    if args.tls:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*make_certificate(args.tls, args.tls_dir))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.allow_reuse_address = True
    server.daemon_threads = True
    server.root = args.root
    server.log_path = args.log
    server.server_bind()  # bound, not listening: a connection is refused until listen()
    print("PORT %d" % server.server_address[1], flush=True)
    while args.listen_when and not os.path.exists(args.listen_when):
        time.sleep(0.01)
    server.server_activate()
    server.serve_forever()


if __name__ == "__main__":
    main()
