#!/usr/bin/python3
"""A fake of the cloud service's HTTP API (v2) for the tests, on 127.0.0.1: one account, one app
folder, shared by every client that talks to it.

API paths: /oauth2/authorize (answers 302 to the redirect with code and state), /oauth2/token
(authorization_code with PKCE S256, refresh_token), /2/files/list_folder, /2/files/list_folder/continue
(--page-limit entries a page), /2/files/upload (add, or update with a revision), /2/files/delete_v2,
/2/files/download, /2/users/get_current_account, /2/auth/token/revoke.

Test controls (not logged): POST /_control with a JSON object of any of
  {"offline": bool}            every API request is answered by closing the connection
  {"slow_ms": n}               every API answer waits n ms
  {"fail": [{"path": p, "status": s, "retry_after": r, "count": k}]}   the next k requests of p
  {"expire_access": true}      every access token now answers expired_access_token
  {"revoke_all": true}         every token is refused
  {"forget_cursors": true}     every cursor handed out is unknown (list_folder/continue: reset)
  {"put": {"name": n, "data": text, "modified": unix seconds, "folder": bool}}   what another client wrote
  {"endless": {"path": p, "bytes": n}}   p answers 200 with a listing that never ends (it stops
                               after n bytes, so that a client without a bound still ends; n = 0: answers again)
  {"endless_pages": n}         every listing page holds new entries and has more, for n pages
GET /_state answers {"files": {name: {"rev", "size", "data"}}, "requests": [{"path", "time", "arg"}],
"codes_issued": n, "secret_seen": bool, "tokens": [every token handed out]}.
"""
import argparse, base64, hashlib, itertools, json, secrets, socket, threading, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
st = {
    "files": {},        # lower name -> {name, data(bytes), rev, modified}
    "seq": 0,           # change counter
    "changes": [],      # (seq, lower name)
    "cursors": {},      # id -> {"pending": [entries], "seq": n}
    "codes": {},        # code -> {challenge, redirect_uri, client_id}
    "access": {},       # token -> refresh token
    "refresh": set(),
    "expired": set(),
    "requests": [],
    "offline": False,
    "slow_ms": 0,
    "fail": [],
    "codes_issued": 0,
    "secret_seen": False,
    "issued": [],
    "endless": {},
    "endless_pages": 0,
}
counter = itertools.count(1)
BASE_TIME = 1798761600  # 2027-01-01T00:00:00Z


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def meta(f):
    if f.get("folder"):
        return {".tag": "folder", "name": f["name"], "path_lower": "/" + f["name"].lower(),
                "path_display": "/" + f["name"], "id": "id:" + f["name"]}
    return {".tag": "file", "name": f["name"], "path_lower": "/" + f["name"].lower(),
            "path_display": "/" + f["name"], "id": "id:" + f["name"], "rev": f["rev"],
            "size": len(f["data"]), "server_modified": iso(f["modified"]),
            "client_modified": iso(f["modified"])}


def change(key):
    st["seq"] += 1
    st["changes"].append((st["seq"], key))


def write_file(name, data, modified=None):
    key = name.lower()
    if modified is None:
        modified = BASE_TIME + st["seq"] + 1
    st["files"][key] = {"name": name, "data": data, "rev": "%09x" % next(counter), "modified": modified}
    change(key)
    return st["files"][key]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, obj=None, headers=(), raw=None):
        body = raw if raw is not None else (json.dumps(obj).encode() if obj is not None else b"")
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/octet-stream" if raw is not None else "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error409(self, summary, tag):
        self.answer(409, {"error_summary": summary, "error": {".tag": tag}})

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        if u.path == "/_state":
            with lock:
                files = {f["name"]: {"rev": f["rev"], "size": len(f["data"]),
                                     "data": f["data"].decode("utf-8", "replace")} for f in st["files"].values()}
                self.answer(200, {"files": files, "requests": st["requests"], "codes_issued": st["codes_issued"],
                                  "secret_seen": st["secret_seen"], "tokens": st["issued"]})
            return
        if u.path == "/oauth2/authorize":
            q = dict(urllib.parse.parse_qsl(u.query))
            with lock:
                st["requests"].append({"path": u.path, "time": time.time()})
                if q.get("code_challenge_method") != "S256" or not q.get("code_challenge") \
                        or q.get("response_type") != "code":
                    self.answer(400, {"error": "invalid_request"})
                    return
                code = "code-%d" % next(counter)
                st["codes"][code] = {"challenge": q["code_challenge"], "redirect_uri": q.get("redirect_uri", ""),
                                     "client_id": q.get("client_id", "")}
                st["codes_issued"] += 1
            sep = "&" if "?" in q.get("redirect_uri", "") else "?"
            loc = q.get("redirect_uri", "") + sep + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
            self.answer(302, None, [("Location", loc)])
            return
        self.answer(404, {"error_summary": "not_found/"})

    def do_POST(self):
        u = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if u.path == "/_control":
            self.control(json.loads(body or b"{}"))
            return
        with lock:
            st["requests"].append({"path": u.path, "time": time.time(),
                                   "arg": self.headers.get("Dropbox-API-Arg") or body.decode("utf-8", "replace")[:200]})
            offline, slow = st["offline"], st["slow_ms"]
            injected = None
            for f in st["fail"]:
                if f["path"] == u.path and f.get("count", 1) > 0:
                    f["count"] = f.get("count", 1) - 1
                    injected = f
                    break
        if offline:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if slow:
            time.sleep(slow / 1000.0)
        with lock:
            endless = st["endless"].get(u.path)
        if endless is not None:
            self.endless_answer(endless)
            return
        if injected:
            headers = [("Retry-After", str(injected["retry_after"]))] if "retry_after" in injected else []
            self.answer(injected["status"], {"error_summary": "injected/"}, headers)
            return
        if u.path == "/oauth2/token":
            self.token(dict(urllib.parse.parse_qsl(body.decode())))
            return
        with lock:
            auth = self.headers.get("Authorization", "")
            token = auth[7:] if auth.startswith("Bearer ") else ""
            if token in st["expired"]:
                self.answer(401, {"error_summary": "expired_access_token/", "error": {".tag": "expired_access_token"}})
                return
            if token not in st["access"]:
                self.answer(401, {"error_summary": "invalid_access_token/", "error": {".tag": "invalid_access_token"}})
                return
            arg = json.loads(self.headers.get("Dropbox-API-Arg") or "null")
            req = json.loads(body or b"null") if u.path.startswith("/2/") and u.path != "/2/files/upload" else None
            handler = {
                "/2/files/list_folder": lambda: self.list_folder(req),
                "/2/files/list_folder/continue": lambda: self.list_continue(req),
                "/2/files/upload": lambda: self.upload(arg, body),
                "/2/files/delete_v2": lambda: self.delete(req),
                "/2/files/download": lambda: self.download(arg),
                "/2/users/get_current_account": lambda: self.answer(200, {
                    "account_id": "dbid:FAKE", "name": {"display_name": "Fake Person"}, "email": "p@example.invalid"}),
                "/2/auth/token/revoke": lambda: self.revoke(token),
            }.get(u.path)
            if handler is None:
                self.answer(404, {"error_summary": "not_found/"})
            else:
                handler()

    def endless_answer(self, limit):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        entry = b'{".tag": "file", "name": "x", "rev": "0123456789", "size": 1},' * 1000
        sent = 0
        try:
            self.wfile.write(b'{"entries": [')
            while sent < limit:
                self.wfile.write(entry)
                sent += len(entry)
        except OSError:
            pass

    def control(self, c):
        with lock:
            if "offline" in c:
                st["offline"] = bool(c["offline"])
            if "slow_ms" in c:
                st["slow_ms"] = int(c["slow_ms"])
            if "fail" in c:
                st["fail"].extend(c["fail"])
            if c.get("expire_access"):
                st["expired"].update(st["access"].keys())
                st["access"] = {}
            if c.get("forget_cursors"):
                st["cursors"] = {}
            if c.get("revoke_all"):
                st["access"] = {}
                st["refresh"] = set()
            if "put" in c:
                p = c["put"]
                write_file(p["name"], p.get("data", "").encode(), p.get("modified"))
                st["files"][p["name"].lower()]["folder"] = bool(p.get("folder"))
            if "endless" in c:
                limit = int(c["endless"].get("bytes", 1 << 30))
                if limit > 0:
                    st["endless"][c["endless"]["path"]] = limit
                else:
                    st["endless"].pop(c["endless"]["path"], None)
            if "endless_pages" in c:
                st["endless_pages"] = int(c["endless_pages"])
            if "remove" in c:
                key = c["remove"].lower()
                if st["files"].pop(key, None):
                    change(key)
        self.answer(200, {})

    def token(self, form):
        with lock:
            if "client_secret" in form:
                st["secret_seen"] = True
            grant = form.get("grant_type")
            if grant == "authorization_code":
                c = st["codes"].pop(form.get("code", ""), None)
                verifier = form.get("code_verifier", "")
                digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
                if not c or c["challenge"] != digest or c["redirect_uri"] != form.get("redirect_uri", "") \
                        or c["client_id"] != form.get("client_id"):
                    self.answer(400, {"error": "invalid_grant", "error_description": "code, verifier or redirect"})
                    return
                refresh = "rt-%d-%s" % (next(counter), secrets.token_hex(12))
                st["refresh"].add(refresh)
            elif grant == "refresh_token":
                refresh = form.get("refresh_token", "")
                if refresh not in st["refresh"]:
                    self.answer(400, {"error": "invalid_grant", "error_description": "refresh token is invalid"})
                    return
            else:
                self.answer(400, {"error": "unsupported_grant_type"})
                return
            access = "at-%d-%s" % (next(counter), secrets.token_hex(12))
            st["access"][access] = refresh
            st["issued"] += [access, refresh]
            out = {"access_token": access, "token_type": "bearer", "expires_in": 14400}
            if grant == "authorization_code":
                out["refresh_token"] = refresh
            self.answer(200, out)

    def page(self, pending, seq):
        limit = self.server.page_limit
        if st["endless_pages"] > 0:
            st["endless_pages"] -= 1
            n = next(counter)
            fresh = [meta({"name": "e%d-%d" % (n, i), "data": b"", "rev": "%09x" % n, "modified": BASE_TIME})
                     for i in range(limit)]
            cid = "cur-%d" % next(counter)
            st["cursors"][cid] = {"pending": [], "seq": seq}
            self.answer(200, {"entries": fresh, "cursor": cid, "has_more": True})
            return
        cid = "cur-%d" % next(counter)
        st["cursors"][cid] = {"pending": pending[limit:], "seq": seq}
        self.answer(200, {"entries": pending[:limit], "cursor": cid, "has_more": len(pending) > limit})

    def list_folder(self, req):
        if not isinstance(req, dict) or req.get("path") != "":
            self.error409("path/not_found/", "path")
            return
        entries = [meta(f) for f in sorted(st["files"].values(), key=lambda f: f["name"].lower())]
        self.page(entries, st["seq"])

    def list_continue(self, req):
        c = st["cursors"].pop((req or {}).get("cursor", ""), None)
        if c is None:
            self.error409("reset/", "reset")
            return
        if c["pending"]:
            self.page(c["pending"], c["seq"])
            return
        keys = []
        for seq, key in st["changes"]:
            if seq > c["seq"] and key not in keys:
                keys.append(key)
        entries = []
        for key in keys:
            f = st["files"].get(key)
            entries.append(meta(f) if f else {".tag": "deleted", "name": key, "path_lower": "/" + key})
        self.page(entries, st["seq"])

    def upload(self, arg, data):
        name = arg["path"].lstrip("/")
        mode = arg.get("mode", "add")
        tag = mode if isinstance(mode, str) else mode.get(".tag")
        cur = st["files"].get(name.lower())
        if tag == "add" and cur is not None or tag == "update" and (cur is None or cur["rev"] != mode.get("update")):
            self.answer(409, {"error_summary": "path/conflict/file/", "error": {".tag": "path", "reason": {
                ".tag": "conflict", "conflict": {".tag": "file"}}}})
            return
        self.answer(200, meta(write_file(name, data)))

    def delete(self, req):
        key = req["path"].lstrip("/").lower()
        f = st["files"].pop(key, None)
        if f is None:
            self.error409("path_lookup/not_found/", "path_lookup")
            return
        change(key)
        self.answer(200, {"metadata": meta(f)})

    def download(self, arg):
        f = st["files"].get(arg["path"].lstrip("/").lower())
        if f is None or f.get("folder"):
            self.error409("path/not_found/" if f is None else "path/not_file/", "path")
            return
        self.answer(200, None, [("Dropbox-API-Result", json.dumps(meta(f)))], raw=f["data"])

    def revoke(self, token):
        refresh = st["access"].pop(token, None)
        st["refresh"].discard(refresh)
        for t, r in list(st["access"].items()):
            if r == refresh:
                del st["access"][t]
        self.answer(200, None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--page-limit", type=int, default=3)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.page_limit = args.page_limit
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
