#!/usr/bin/python3
"""End-to-end scenarios: the real larkspan program on its own X server.

Each scenario gets its own Xvfb (a free display through -displayfd), openbox, a system tray
(trayer), a private session bus with an unlocked keyring and a notification server that records
what it is sent (notice_recorder.py), fresh home folders and a local nginx, drives the program from
outside (its command line, xdotool, xdg-open, drags from a test drag source) and checks the
screen, the files and the store.
Usage: larkspan_e2e.py --program build/src/app/larkspan [--drag-source P] [--fakecore P] SCENARIO
Set LARKSPAN_E2E_KEEP=1 to keep the scenario's folder (screenshots, logs) after a failure.
"""
import argparse, base64, hashlib, json, os, select, shutil, signal, socket, sqlite3, subprocess, sys, tempfile, time
import urllib.parse
import urllib.request

STEP = 0.05
VERBOSE = os.environ.get("LARKSPAN_E2E_VERBOSE") == "1"


class Failure(Exception):
    pass


def wait_until(pred, timeout, what):
    """Polls pred until it gives a true value (returned) or the bound ends (Failure)."""
    start = time.monotonic()
    deadline = start + timeout
    while True:
        value = pred()
        if value:
            if VERBOSE:
                print("%5.1f s  %s" % (time.monotonic() - start, what), flush=True)
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(STEP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Skipped(Exception):
    pass


class Image:
    """A screenshot as RGB bytes."""

    def __init__(self, data):
        # P6 <w> <h> <max> then the pixels
        parts, pos = [], 0
        while len(parts) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            parts.append(data[pos:end])
            pos = end
        if parts[0] != b"P6" or parts[3] != b"255":
            raise Failure("not an 8-bit PPM picture")
        self.width, self.height = int(parts[1]), int(parts[2])
        self.pixels = data[pos + 1:]

    def count(self, colour, rect, tolerance=8):
        x0, y0, w, h = rect
        r, g, b = colour
        n = 0
        for y in range(max(0, y0), min(self.height, y0 + h)):
            row = self.pixels[(y * self.width) * 3:(y * self.width + self.width) * 3]
            for x in range(max(0, x0), min(self.width, x0 + w)):
                i = x * 3
                if abs(row[i] - r) <= tolerance and abs(row[i + 1] - g) <= tolerance and abs(row[i + 2] - b) <= tolerance:
                    n += 1
        return n


class Desktop:
    """The X server, window manager, session bus, keyring, homes and web server of one scenario."""

    def __init__(self, program, name):
        self.program = program
        self.root = tempfile.mkdtemp(prefix="larkspan-e2e-%s." % name)
        self.procs = []  # (name, Popen), stopped in reverse order
        self.apps = []
        self.log = open(os.path.join(self.root, "processes.log"), "ab")
        home = os.path.join(self.root, "home")
        self.home = home
        for d in ("home", "data", "config", "cache", "runtime", "www"):
            os.makedirs(os.path.join(self.root, d))
        os.chmod(os.path.join(self.root, "runtime"), 0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "QT_", "DBUS_", "GNOME_", "KDE_", "DESKTOP_SESSION"))
               and k not in ("DISPLAY", "WAYLAND_DISPLAY", "LARKSPAN_HEADLESS_INNER", "BROWSER")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(self.root, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"), XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(self.root, "runtime"), QT_QPA_PLATFORM="xcb",
                   QTWEBENGINE_DISABLE_SANDBOX="1", LIBGL_ALWAYS_SOFTWARE="1",
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-background-networking --disable-component-update "
                                              "--disable-sync --no-first-run --disable-domain-reliability --disable-breakpad")
        self.env = env
        self.downloads = os.path.join(home, "Downloads")
        self.store = os.path.join(env["XDG_DATA_HOME"], "Larkspan", "tasks.sqlite")
        self.machine_id = None  # a file standing for /etc/machine-id, as if on another machine
        self.started_pids = []  # programs that something under test started (stopped at the end)
        self.screen = SCREENS.get(name, "1280x800x24")

    # ---- setup and cleanup

    def start(self):
        self._start_x()
        self._start(["openbox", "--sm-disable"], "openbox")
        wait_until(lambda: b"_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                   20, "the window manager")
        self._start_bus()
        self._start_notice_recorder()
        self._start_tray()
        if shutil.which("gnome-keyring-daemon"):
            keyring = self._start(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], "keyring",
                                  stdin=subprocess.PIPE)
            keyring.stdin.write(b"larkspan-test")
            keyring.stdin.close()
        return self

    def _start(self, argv, name, **kw):
        p = subprocess.Popen(argv, env=self.env, cwd=self.home, stdout=kw.pop("stdout", self.log),
                             stderr=self.log, start_new_session=True, **kw)
        self.procs.append((name, p))
        return p

    def _read_line(self, fd, timeout, what):
        data = b""
        deadline = time.monotonic() + timeout
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise Failure("no answer from " + what)
            chunk = os.read(fd, 256)
            if not chunk:
                raise Failure(what + " ended")
            data += chunk
        return data.decode().strip()

    def _start_x(self):
        r, w = os.pipe()
        self._start(["Xvfb", "-displayfd", str(w), "-screen", "0", self.screen, "-nolisten", "tcp", "-noreset"],
                    "Xvfb", pass_fds=(w,))
        os.close(w)
        try:
            self.env["DISPLAY"] = ":" + self._read_line(r, 30, "Xvfb")
        finally:
            os.close(r)

    def _start_bus(self):
        r, w = os.pipe()
        self._start(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % w], "dbus", pass_fds=(w,))
        os.close(w)
        try:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line(r, 60, "dbus-daemon")
        finally:
            os.close(r)

    def _start_notice_recorder(self):
        self.notice_log = os.path.join(self.root, "notices.jsonl")
        p = self._start(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "notice_recorder.py"),
                         self.notice_log], "notices", stdout=subprocess.PIPE)
        if self._read_line(p.stdout.fileno(), 60, "the notification server") != "ready":
            raise Failure("the notification server did not start")

    def _start_tray(self):
        # a panel at the bottom edge that holds tray icons, as on a desktop with a task bar
        self._start(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24",
                     "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false", "--tint", "0x303030"],
                    "trayer")
        # The panel maps its window on a change of the root window's properties. When the window
        # manager's own changes came before the panel listened, it waited for the next one, which
        # took over a minute here (one start in six). Each two seconds without its window, a
        # property of ours changes on the root window.
        poked = [time.monotonic()]

        def mapped():
            found = self.windows_of_class("trayer")
            if not found and time.monotonic() - poked[0] >= 2:
                poked[0] = time.monotonic()
                self.run(["xprop", "-root", "-f", "_LARKSPAN_TEST_WAKE", "32c", "-set", "_LARKSPAN_TEST_WAKE",
                          str(int(poked[0]))])
            return found
        self.tray = wait_until(mapped, 60, "the system tray")[0]

    def notices(self):
        """The notices the program sent so far: [{"id", "app", "summary", "body", "actions", "hints"}]."""
        if not os.path.exists(self.notice_log):
            return []
        with open(self.notice_log) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def click_notice(self, notice):
        """What a click on a shown notice does: the server reports its default action."""
        self.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                  "/org/freedesktop/Notifications", "--method", "org.larkspan.test.Notices.Invoke",
                  str(notice["id"]), "default"], check=True)

    def windows_of_class(self, name):
        out = self.run(["xdotool", "search", "--onlyvisible", "--class", name])
        return [int(w) for w in out.split()]

    def tray_icons(self):
        """The icons embedded in the tray, as screen rectangles (x, y, width, height), left to right."""
        icons = []
        for line in self.run(["xwininfo", "-tree", "-id", str(self.tray)]).decode().splitlines():
            # a child line: 0x... "name": ("res" "class")  WxH+x+y  +absx+absy
            parts = line.split()
            if not parts or not parts[0].startswith("0x") or "+" not in parts[-1]:
                continue
            w, _, rest = parts[-2].partition("x")
            h = rest.split("+")[0]
            ax, ay = parts[-1].lstrip("+").split("+")
            if w.isdigit() and h.isdigit() and 8 <= int(w) <= 64 and 8 <= int(h) <= 64:
                icons.append((int(ax), int(ay), int(w), int(h)))
        return sorted(set(icons))

    def tray_icon(self, timeout=30):
        """The centre of the one icon in the tray, once it is there."""
        x, y, w, h = wait_until(lambda: self.tray_icons(), timeout, "an icon in the system tray")[0]
        return x + w // 2, y + h // 2

    def serve(self, files, limit_rate=None, page_cookie=None, locations=""):
        """nginx on 127.0.0.1 for the files {name: bytes}; answers the base URL. With page_cookie,
        every .html page sets that cookie, and requests.log has each request's path, status,
        Cookie, Referer, User-Agent, method, body bytes sent and Accept, split by "|"."""
        www = os.path.join(self.root, "www")
        for name, data in files.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
        ngx = os.path.join(self.root, "nginx")
        os.makedirs(os.path.join(ngx, "tmp"))
        for attempt in range(5):
            port = free_port()
            conf = os.path.join(ngx, "nginx.conf")
            with open(conf, "w") as f:
                f.write("daemon off;\nmaster_process off;\npid %(n)s/nginx.pid;\nerror_log %(n)s/error.log;\n"
                        "events { worker_connections 64; }\nhttp {\n  access_log %(n)s/access.log;\n"
                        "  client_body_temp_path %(n)s/tmp; proxy_temp_path %(n)s/tmp; fastcgi_temp_path %(n)s/tmp;\n"
                        "  uwsgi_temp_path %(n)s/tmp; scgi_temp_path %(n)s/tmp;\n  default_type application/octet-stream;\n"
                        "%(c)s"
                        "  server {\n    listen 127.0.0.1:%(p)d;\n    root %(w)s;\n%(l)s%(s)s%(x)s  }\n}\n"
                        % {"n": ngx, "p": port, "w": www, "l": ("    limit_rate %s;\n" % limit_rate) if limit_rate else "",
                           "c": ("  types { text/html html; }\n  log_format parts '$uri|$status|$http_cookie|$http_referer|$http_user_agent|$request_method|$body_bytes_sent|$http_accept';\n"
                                 "  access_log %s/requests.log parts;\n" % ngx) if page_cookie else "",
                           "s": ('    location ~ \\.html$ { add_header Set-Cookie "%s; Path=/; HttpOnly"; }\n' % page_cookie)
                                if page_cookie else "", "x": locations})
            p = self._start(["nginx", "-c", conf, "-p", ngx, "-e", os.path.join(ngx, "error.log")], "nginx")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and p.poll() is None and not port_open(port):
                time.sleep(STEP)
            if port_open(port):
                return "http://127.0.0.1:%d" % port
        raise Failure("nginx did not start")

    def stop_process(self, p, timeout=15):
        start = time.monotonic()
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(5)
            if VERBOSE:
                print("%5.1f s  stopping %s" % (time.monotonic() - start, p.args[0]), flush=True)
        else:
            # the process ended: its group (web engine helpers) goes too
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def close(self, keep):
        for pid in self.started_pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in reversed(self.apps):
            self.stop_process(p)
        for _, p in reversed(self.procs):
            self.stop_process(p)
        self.log.close()
        if keep:
            print("scenario folder kept: " + self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    # ---- driving

    def run(self, argv, timeout=20, check=False):
        r = subprocess.run(argv, env=self.env, cwd=self.home, stdout=subprocess.PIPE, stderr=self.log, timeout=timeout)
        if check and r.returncode != 0:
            raise Failure("%s failed with %d" % (" ".join(argv), r.returncode))
        return r.stdout

    def larkspan(self, *args):
        """Starts the program (or hands the arguments to the running one)."""
        out = open(os.path.join(self.root, "larkspan-%d.log" % len(self.apps)), "wb")
        argv = [self.program] + list(args)
        if self.machine_id:
            # another machine: its own machine id, seen through a mount of its own
            argv = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/machine-id && exec "$@"', self.machine_id] + argv
        p = subprocess.Popen(argv, env=self.env, cwd=self.home, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True)
        self.apps.append(p)
        return p

    def run_in_background(self, argv):
        """Starts a helper program on this desktop; stopped with the desktop."""
        self._start(argv, argv[0])
        return self.procs[-1][1]

    def console(self):
        text = ""
        for i in range(len(self.apps)):
            with open(os.path.join(self.root, "larkspan-%d.log" % i), "rb") as f:
                text += f.read().decode(errors="replace")
        return text

    def hand_over(self, *args):
        p = self.larkspan(*args)
        if p.wait(30) != 0:
            raise Failure("larkspan %s ended with %d" % (" ".join(args), p.returncode))

    def windows(self, name):
        out = self.run(["xdotool", "search", "--onlyvisible", "--name", name])
        return [int(w) for w in out.split()]

    def window(self, name, timeout=60):
        return wait_until(lambda: self.windows(name), timeout, "a window named %r" % name)[0]

    def geometry(self, win):
        """x, y, width, height of a window's inside on the screen."""
        g = {}
        for line in self.run(["xwininfo", "-id", str(win)]).decode().splitlines():
            k, _, v = line.strip().partition(":")
            g[k] = v.strip()
        return (int(g["Absolute upper-left X"]), int(g["Absolute upper-left Y"]), int(g["Width"]), int(g["Height"]))

    def activate(self, win):
        self.run(["xdotool", "windowactivate", "--sync", str(win)], check=True)

    def key(self, win, *keys):
        self.activate(win)
        self.run(["xdotool", "key", "--clearmodifiers"] + list(keys), check=True)

    def click(self, x, y, button=1):
        self.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], check=True)

    def screenshot(self, name=None):
        data = self.run(["import", "-window", "root", "-depth", "8", "ppm:-"], timeout=30)
        if name:
            with open(os.path.join(self.root, name + ".ppm"), "wb") as f:
                f.write(data)
        return Image(data)

    def transfers(self):
        """The store's records: [(url, name, status, filesize, downloaded)]."""
        if not os.path.exists(self.store):
            return []
        try:
            db = sqlite3.connect("file:%s?mode=ro" % self.store, uri=True, timeout=2)
            try:
                return db.execute("SELECT urlString, name, status, filesize, downloaded FROM Task").fetchall()
            finally:
                db.close()
        except sqlite3.Error:
            return []

    def confirm_first_run(self):
        """Starts the program on fresh homes and confirms the first-run window with Return."""
        self.larkspan()
        welcome = self.window("^Welcome to Larkspan$")
        self.key(welcome, "Return")
        main = self.window("^Larkspan$")
        wait_until(lambda: not self.windows("^Welcome to Larkspan$"), 20, "the first-run window to close")
        return main


class PageInspector:
    """The program's list pages as the web engine holds them, read through its debugging port (the
    DevTools protocol over a WebSocket): what each item of the list shows, in the list's order."""

    def __init__(self, d):
        self.port = free_port()
        d.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % self.port

    def _targets(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json" % self.port, timeout=5) as r:
                return json.load(r)
        except (OSError, ValueError):
            return []

    def evaluate(self, page, expression, timeout=30):
        """The value of expression in the page whose address ends with page, or None."""
        target = wait_until(lambda: next((t for t in self._targets() if t.get("url", "").endswith(page)
                                          and t.get("webSocketDebuggerUrl")), None), timeout, "the page " + page)
        url = urllib.parse.urlparse(target["webSocketDebuggerUrl"])
        with socket.create_connection((url.hostname, url.port), timeout=timeout) as sock:
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                          % (url.path, url.hostname, url.port, key)).encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = sock.recv(4096)
                if not chunk:
                    raise Failure("the debugging port closed the connection")
                answer += chunk
            if b" 101 " not in answer.split(b"\r\n", 1)[0]:
                raise Failure("the debugging port refused the WebSocket: %r" % answer[:200])
            rest = answer.split(b"\r\n\r\n", 1)[1]
            message = json.dumps({"id": 1, "method": "Runtime.evaluate",
                                  "params": {"expression": expression, "returnByValue": True}}).encode()
            mask = os.urandom(4)
            head = bytes([0x81]) + (bytes([0x80 | len(message)]) if len(message) < 126
                                    else bytes([0x80 | 126]) + len(message).to_bytes(2, "big"))
            sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(message)))
            buf = rest

            def need(n):
                nonlocal buf
                while len(buf) < n:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise Failure("the debugging port closed the connection")
                    buf += chunk
                out, buf = buf[:n], buf[n:]
                return out

            text = b""
            while True:
                b0, b1 = need(2)
                n = b1 & 0x7f
                if n == 126:
                    n = int.from_bytes(need(2), "big")
                elif n == 127:
                    n = int.from_bytes(need(8), "big")
                data = need(n)
                if b0 & 0x0f in (0x1, 0x0):
                    text += data
                    if b0 & 0x80:
                        reply = json.loads(text)
                        text = b""
                        if reply.get("id") == 1:
                            result = reply.get("result", {}).get("result", {})
                            return result.get("value")

    def local_items(self):
        """The local list's shown items top to bottom: [{name, state, inView}], name as the row
        holds it. A row of a long list far from the view is shown but not drawn ("far")."""
        return self.evaluate("larkspan.html", """
            Array.prototype.filter.call(document.querySelectorAll('#transfer-list > li.transfer'), function (li) {
              return !li.classList.contains('noshow') && (li.hasAttribute('far') || li.getBoundingClientRect().height > 0);
            }).map(function (li) {
              var n = li.querySelector('.display-name'), r = li.getBoundingClientRect();
              var bar = document.getElementById('bottombar').getBoundingClientRect();
              return {name: n ? (n.getAttribute('fullname') || n.textContent) : '',
                      state: (li.className.match(/transfer-state-(\\S+)/) || [])[1] || '',
                      inView: !li.hasAttribute('far') && r.top >= 0 && r.bottom <= bar.top + 0.5};
            })""") or []


# ------------------------------------------------------------------------------------- scenarios

ACTIVE, PAUSED, FINISHED = 1, 2, 3
METRE = (0x3b, 0x8c, 0xed)         # the progress bar of a running or finished item
HINT = (0xff, 0xf6, 0xc2)          # the first-run hint's background
BUTTON_HOVER = (0xd5, 0xdb, 0xe3)  # an item's hover button under the pointer


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def payload(size, seed):
    return (hashlib.sha256(seed.encode()).digest() * (size // 32 + 1))[:size]


def record(d, name):
    """The store's record of the link ending in /name, or None."""
    return next((r for r in d.transfers() if r[0].endswith("/" + name)), None)


def wait_status(d, name, status, timeout):
    return wait_until(lambda: (record(d, name) or (0, 0, -1))[2] == status, timeout,
                      "%s to reach status %d (store: %r)" % (name, status, record(d, name)))


def check_download(d, name, data, timeout=120):
    wait_status(d, name, FINISHED, timeout)
    path = wait_until(lambda: os.path.isfile(os.path.join(d.downloads, name)) and os.path.join(d.downloads, name), 20,
                      "the downloaded file " + name)
    if sha256_file(path) != sha256(data):
        raise Failure("%s differs from the served file" % name)


def in_window(d, main, colour, tolerance=8):
    """Pixels of a colour inside the main window on the screen."""
    return d.screenshot().count(colour, d.geometry(main), tolerance)


def metre_row(d, main):
    """The screen row where the first item's progress bar starts, or None."""
    x, y, w, h = d.geometry(main)
    img = d.screenshot()
    for row in range(y, y + h):
        if img.count(METRE, (x, row, w, 1)) >= 20:
            return row
    return None


def menus(d):
    """The program's pop-up windows (menus): override-redirect windows straight under the root."""
    out = d.run(["xdotool", "search", "--maxdepth", "1", "--onlyvisible", "--class", "larkspan"])
    return [int(w) for w in out.split()]


def context_menu_pick_first(d, x, y):
    """Right-clicks at x, y until the menu opens, and picks its first enabled item."""
    before = set(menus(d))
    d.run(["xdotool", "mousemove", str(x), str(y)], check=True)
    d.run(["xdotool", "click", "3"], check=True)
    menu = wait_until(lambda: [m for m in menus(d) if m not in before], 10, "the context menu")[0]
    d.run(["xdotool", "key", "Down", "Return"], check=True)
    wait_until(lambda: menu not in menus(d), 10, "the context menu to close")


def hover_item_button(d, button, row, what):
    """Moves the pointer onto the item in row, then onto one of its buttons, until it is drawn."""
    d.run(["xdotool", "mousemove", str(button[0] - 60), str(row)], check=True)
    d.run(["xdotool", "mousemove", str(button[0]), str(button[1])], check=True)
    wait_until(lambda: d.screenshot().count(BUTTON_HOVER, (button[0] - 12, button[1] - 12, 24, 24), 3) > 20, 10,
               "the item's %s button" % what)


def quit_with_keys(d, main, app):
    d.key(main, "ctrl+q")
    try:
        rc = app.wait(30)
    except subprocess.TimeoutExpired:
        raise Failure("Ctrl+Q did not quit the program")
    if rc != 0:
        raise Failure("the program ended with %d" % rc)


def scenario_first_start(d):
    """The first start does only what was ticked and counts as done only once confirmed; its
    hint stands in the window and leaves the window its keys."""
    app = d.larkspan()
    d.window("^Welcome to Larkspan$")
    d.stop_process(app)  # quit before confirming
    app = d.larkspan()
    main = d.confirm_first_run()
    x, y, w, h = d.geometry(main)
    wait_until(lambda: in_window(d, main, HINT, 2) > 2000, 20, "the first-run hint in the window")
    shot = d.screenshot("hint")
    if shot.count(HINT, (0, 0, shot.width, shot.height), 2) > shot.count(HINT, (x, y, w, h), 2):
        raise Failure("the first-run hint stands outside the window")
    quit_with_keys(d, main, app)  # the keys reach the window while the hint is up
    plugins = os.path.join(d.home, ".mozilla", "plugins")
    if os.path.isdir(plugins) and os.listdir(plugins):
        raise Failure("plug-in link made although unticked: %s" % os.listdir(plugins))
    if "xdg-open" in d.console() or "firefox" in d.console().lower():
        raise Failure("a browser page was opened:\n" + d.console())
    # confirmed once: the next start goes straight to the list
    app = d.larkspan()
    d.window("^Larkspan$")
    if d.windows("^Welcome to Larkspan$"):
        raise Failure("the first-run window came back after it was confirmed")


def scenario_link_on_command_line(d):
    """A link handed on the command line downloads while its item shows its progress; a link the
    program refuses is said on the console."""
    data = payload(4 * 1024 * 1024 + 17, "cmdline")
    base = d.serve({"cmdline.bin": data}, limit_rate="80k")
    main = d.confirm_first_run()
    d.hand_over(base + "/cmdline.bin")
    wait_until(lambda: (record(d, "cmdline.bin") or (0, 0, 0))[2] in (ACTIVE, FINISHED), 60, "the transfer in the store")
    wait_until(lambda: in_window(d, main, METRE) > 30, 30, "the item's progress bar on the screen")
    d.screenshot("progress")
    check_download(d, "cmdline.bin", data)
    d.hand_over("nosuch:thing")
    wait_until(lambda: "link refused" in d.console() and "nosuch:thing" in d.console(), 20,
               "the refusal on the console")


def one_running_item(d, name, size):
    """The first start with one slow transfer running: the main window, the screen row of its item
    and the served folder's link."""
    base = d.serve({name: payload(size, name)}, limit_rate="40k")
    main = d.confirm_first_run()
    d.hand_over(base + "/" + name)
    wait_status(d, name, ACTIVE, 60)
    return main, wait_until(lambda: metre_row(d, main), 30, "the item on the screen"), base


def scenario_menus_and_removal(d):
    """The context menu opens at once with its items enabled by the transfer's state; removing an
    active transfer asks, and Cancel keeps it; so does the clear-all command."""
    main, row, _ = one_running_item(d, "menus.bin", 30 * 1024 * 1024)
    x, y, w, h = d.geometry(main)
    # active: "Resume" is disabled, so the first enabled item is "Pause"
    context_menu_pick_first(d, x + w // 2, row)
    wait_status(d, "menus.bin", PAUSED, 20)
    # paused: "Resume" is the first enabled item
    context_menu_pick_first(d, x + w // 2, row)
    wait_status(d, "menus.bin", ACTIVE, 20)

    # the item's remove button asks first
    button = (x + w - 17, row + 2)
    hover_item_button(d, button, row, "remove")
    d.click(*button)
    question = wait_until(lambda: [q for q in d.windows("^Larkspan$") if q != main], 20, "the removal question")[0]
    d.screenshot("question")
    d.key(question, "Escape")  # Cancel
    wait_until(lambda: question not in d.windows("^Larkspan$"), 20, "the question to close")
    # still there and still answering: it pauses from its menu (a removed one could not)
    context_menu_pick_first(d, x + w // 2, row)
    wait_status(d, "menus.bin", PAUSED, 20)
    if not os.listdir(d.downloads):
        raise Failure("Cancel removed the partial file")

    # a web page's clear-all command asks as well
    d.hand_over("larkspan://clearAll/")
    question = wait_until(lambda: [q for q in d.windows("^Larkspan$") if q != main], 20, "the clear-all question")[0]
    d.key(question, "Escape")
    wait_until(lambda: question not in d.windows("^Larkspan$"), 20, "the question to close")
    context_menu_pick_first(d, x + w // 2, row)
    wait_status(d, "menus.bin", ACTIVE, 20)


def clipboard(d):
    return d.run(["xclip", "-o", "-selection", "clipboard"], timeout=10).decode(errors="replace")


def scenario_share_popup(d):
    """The item's share button opens its popup below it on the screen; "Copy Link" puts the
    transfer's link on the clipboard, and the popup goes."""
    main, row, base = one_running_item(d, "share.bin", 20 * 1024 * 1024)
    x, y, w, h = d.geometry(main)
    button = (x + w - 41, row + 2)  # share, left of the remove button
    hover_item_button(d, button, row, "share")
    before = set(menus(d))
    d.click(*button)
    popup = wait_until(lambda: [m for m in menus(d) if m not in before], 10, "the share popup")[0]
    px, py, pw, ph = d.geometry(popup)
    if not (px <= button[0] <= px + pw and button[1] < py < button[1] + 80):
        raise Failure("the popup at %r is not below the share button at %r" % ((px, py, pw, ph), button))
    on_the_window(d, main, (px, py, pw, ph), "the share popup")
    d.screenshot("popup")
    d.click(px + pw // 2, py + 3 + 2 * 22 + 11)  # the third row
    wait_until(lambda: popup not in menus(d), 10, "the popup to close")
    wait_until(lambda: clipboard(d).strip() == base + "/share.bin", 10,
               "the link on the clipboard (it holds %r)" % clipboard(d))


def scenario_xdg_open(d):
    """The installed desktop entry lets the generic xdg-open (and gio open) hand links to the running
    program."""
    data = payload(200 * 1024 + 5, "xdg")
    other = payload(100 * 1024 + 3, "gio")
    base = d.serve({"xdg.bin": data, "gio.bin": other})
    d.run([os.path.join(SOURCE_DIR, "scripts", "install-desktop-entry.sh"), d.program], check=True, timeout=60)
    # the browser extension's helper, for each browser of this user
    host = os.path.join(os.path.dirname(d.program), "larkspan-browser-host")
    for manifest, allowed in ((os.path.join(d.home, ".mozilla", "native-messaging-hosts"), "allowed_extensions"),
                              (os.path.join(d.env["XDG_CONFIG_HOME"], "chromium", "NativeMessagingHosts"), "allowed_origins"),
                              (os.path.join(d.env["XDG_CONFIG_HOME"], "google-chrome", "NativeMessagingHosts"), "allowed_origins")):
        m = json.load(open(os.path.join(manifest, "org.larkspan.host.json")))
        if m["path"] != host or m["type"] != "stdio" or len(m[allowed]) != 1:
            raise Failure("the helper's manifest in %s is not ours: %r" % (manifest, m))
    d.confirm_first_run()
    for opener, name, content in (("xdg-open", "xdg.bin", data), ("gio open", "gio.bin", other)):
        link = "larkspan://open/?url=" + urllib.parse.quote(base + "/" + name, safe="")
        d.run(opener.split() + [link], check=True, timeout=60)
        # the served link is on this machine: it waits for the user's Start
        start_offered_link(d)
        check_download(d, name, content)
    magnet = "magnet:?xt=urn:btih:" + "a" * 40 + "&dn=xdg-magnet"
    d.run(["xdg-open", magnet], check=True, timeout=60)
    wait_until(lambda: any(r[0] == magnet for r in d.transfers()), 30, "the magnet link's record in the store")


def start_offered_link(d):
    """Clicks Start in the new-transfer window that a link from the desktop opened."""
    offer = d.window("^New Transfer$", 30)
    x, y, w, h = d.geometry(offer)
    d.activate(offer)
    d.click(x + w - 14 - 43, y + h - 12 - 12)  # the Start button, bottom right
    wait_until(lambda: offer not in d.windows("^New Transfer$"), 20, "the new-transfer window to close on Start")


def served_requests(d):
    """requests.log of a server started with page_cookie: path, status, Cookie, ... of each request."""
    path = os.path.join(d.root, "nginx", "requests.log")
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def scenario_desktop_link_waits_for_user(d):
    """A web page opening larkspan:// for a link on this machine (xdg-open, as a browser does) gets
    the new-transfer window filled with that link and nothing more: no request leaves, no transfer
    is made, the page's cookie is not sent, until the user clicks Start."""
    data = payload(150 * 1024 + 9, "offer")
    base = d.serve({"offer.bin": data}, page_cookie="site=1")
    d.run([os.path.join(SOURCE_DIR, "scripts", "install-desktop-entry.sh"), d.program], check=True, timeout=60)
    d.confirm_first_run()
    link = ("larkspan://open/?url=" + urllib.parse.quote(base + "/offer.bin", safe="") + "&cookie=" +
            urllib.parse.quote("sid=page-chose-it", safe=""))
    d.run(["xdg-open", link], check=True, timeout=60)
    d.window("^New Transfer$", 30)
    d.screenshot("offered")
    if d.transfers() or "offer.bin" in served_requests(d):
        raise Failure("the link was fetched before the user started it: %r" % d.transfers())
    # several links joined into one url and a local file add nothing at all
    joined = "larkspan://open/?url=" + urllib.parse.quote(base + "/a.bin\n" + base + "/b.bin", safe="")
    local = "larkspan://open/?url=" + urllib.parse.quote("file://" + os.path.join(d.home, "x.torrent"), safe="")
    for refused in (joined, local):
        d.run(["xdg-open", refused], check=True, timeout=60)
    wait_until(lambda: d.console().count("link refused") >= 2, 30, "both refusals on the console")
    start_offered_link(d)
    check_download(d, "offer.bin", data)
    if "page-chose-it" in served_requests(d) or len(d.transfers()) != 1:
        raise Failure("more than the one link the user started: %r" % d.transfers())


def scenario_quit_and_restart(d):
    """Quit and start again: the list is kept and the transfer resumes where it stopped."""
    data = payload(6 * 1024 * 1024 + 3, "resume")
    base = d.serve({"resume.bin": data}, limit_rate="100k")
    main = d.confirm_first_run()
    app = d.apps[0]
    d.hand_over(base + "/resume.bin")
    wait_status(d, "resume.bin", ACTIVE, 60)
    wait_until(lambda: sum(os.path.getsize(os.path.join(d.downloads, n)) for n in os.listdir(d.downloads)) > 512 * 1024,
               60, "part of the file on disk")
    quit_with_keys(d, main, app)
    r = record(d, "resume.bin")
    if not r or r[2] == FINISHED:
        raise Failure("nothing left to resume: %r" % (r,))
    requests_before = open(os.path.join(d.root, "nginx", "access.log")).read().count("resume.bin")
    d.larkspan()
    main = d.window("^Larkspan$")
    wait_until(lambda: in_window(d, main, METRE) > 30, 30, "the kept item on the screen")
    check_download(d, "resume.bin", data)
    log = open(os.path.join(d.root, "nginx", "access.log")).read()
    if log.count("resume.bin") <= requests_before:
        raise Failure("the restarted program made no request")
    if log.count(" 206 ") == 0:
        raise Failure("the transfer started over instead of resuming")


SIDE_BAR = (30, 30, 30)     # the side bar's backdrop
SIDE_MARK = (0, 136, 204)   # the mark beside the shown panel's button
PANELS = (101, 102, 104, 105, 106)


PAUSED_METRE = (0xa7, 0xad, 0xb5)  # the progress bar of a paused item


def bar_rows(d, main):
    """The screen rows of the list holding a paused item's progress bar."""
    x, y, w, h = d.geometry(main)
    img = d.screenshot()
    return [row for row in range(y, y + h) if img.count(PAUSED_METRE, (x + 70, row, w - 74, 1), 4) >= 40]


def scenario_long_list(d):
    """A store of 3,000 transfers: the list is drawn at once and the rest follows; End shows the
    oldest items, which end the list, and the store keeps every record."""
    main = d.confirm_first_run()
    quit_with_keys(d, main, d.apps[0])
    n, oldest = 3000, 5
    rows = []
    for i in range(n):
        done = i < oldest  # the oldest come last and show no bar
        rows.append(("http://127.0.0.1:9/long-%d.bin" % i, "long list item %d.bin" % i, d.downloads, 1000.0 + i,
                     2000.0 + i if done else 0.0, FINISHED if done else PAUSED, 1000000, 1000000 if done else 500000))
    db = sqlite3.connect(d.store)
    db.executemany("INSERT INTO Task (urlString, name, path, createdOn, finishOn, status, filesize, downloaded) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()
    started = time.monotonic()
    app = d.larkspan()
    main = d.window("^Larkspan$")
    wait_until(lambda: len(bar_rows(d, main)) > 20, 60, "the first items on the screen")
    print("list drawn %.2f s after the start" % (time.monotonic() - started))
    d.screenshot("start")
    x, y, w, h = d.geometry(main)
    d.activate(main)
    d.click(x + w // 2, y + h // 2)  # the page takes the keys
    end_of_list = y + h - 30 - (oldest - 1) * 58  # the last items, above the bottom bar, have no bar

    def at_the_end():
        d.key(main, "End")
        bars = bar_rows(d, main)
        return bars and max(bars) < end_of_list and bars

    wait_until(at_the_end, 60, "the end of the list, its oldest items last")
    d.screenshot("end")
    quit_with_keys(d, main, app)
    if len(d.transfers()) != n:
        raise Failure("the store holds %d records of %d" % (len(d.transfers()), n))


def side_bar_top(d, main):
    """The screen row where the side bar starts."""
    x, y, w, h = d.geometry(main)
    img = d.screenshot()
    for row in range(y, y + h):
        if img.count(SIDE_BAR, (x + 20, row, 30, 1), 2) == 30:
            return row
    return None


def marked_button(d, main, top):
    """Which side-bar button carries the mark (0-4), or None."""
    x, y, w, h = d.geometry(main)
    img = d.screenshot()
    rows = [i for i in range(5) if img.count(SIDE_MARK, (x, top + 8 + i * 60, 3, 58), 16) >= 60]
    return rows[0] if len(rows) == 1 else None


def stored_panel(d):
    path = os.path.join(d.env["XDG_CONFIG_HOME"], "Larkspan", "Larkspan.conf")
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("ExitFromTab="):
                    return int(line.split("=", 1)[1])
    except (OSError, ValueError):
        pass
    return None


def page_picture(d, main, top):
    """The pages' area of the window above the bottom bar (its speeds change), as bytes."""
    x, y, w, h = d.geometry(main)
    img = d.screenshot()
    out = bytearray()
    for row in range(top + 4, y + h - 40, 4):
        out += img.pixels[(row * img.width + x + 70) * 3:(row * img.width + x + w - 4) * 3]
    return bytes(out)


def scenario_side_bar_panels(d):
    """A click on each side-bar button shows its panel: its button marked, the panel kept for the
    next start, the remote page slid in for the remote panel and out again."""
    main = d.confirm_first_run()
    top = wait_until(lambda: side_bar_top(d, main), 30, "the side bar")
    wait_until(lambda: marked_button(d, main, top) == 0, 30, "the all-transfers button marked at start")
    x, y, w, h = d.geometry(main)
    # a click on the shown panel's button changes nothing but closes the first-run hint
    d.activate(main)
    d.click(x + 33, top + 8 + 29)
    # settled: the same picture for a second (the page gets its calls in ticks, and a first fill
    # such as the empty list's text may come a tick after the rest)
    shots = []

    def settled():
        shots.append((time.monotonic(), page_picture(d, main, top)))
        now, picture = shots[-1]
        since = now
        for t, p in reversed(shots):
            if p != picture:
                break
            since = t
        return now - since >= 1.0 and picture
    local = wait_until(settled, 20, "the local page to settle")
    if stored_panel(d) not in (None, 0, 101):
        raise Failure("a click on the shown panel's button stored %r" % stored_panel(d))
    d.screenshot("local")
    for i, panel in list(enumerate(PANELS))[1:] + [(0, 101)]:
        d.activate(main)
        d.click(x + 33, top + 8 + i * 60 + 29)
        wait_until(lambda: marked_button(d, main, top) == i, 20, "button %d marked" % panel)
        wait_until(lambda: stored_panel(d) == panel, 20, "panel %d stored" % panel)
        if panel == 106:
            wait_until(lambda: page_picture(d, main, top) != local, 20, "the remote page on the screen")
            d.screenshot("remote")
        elif panel == 101:
            wait_until(lambda: page_picture(d, main, top) == local, 20, "the local page back on the screen")


SPEED_LIMIT_INK = (0x5a, 0x60, 0x68)  # the speed-limit button's picture


def on_the_window(d, main, rect, what):
    """Fails unless rect (a popup on the screen) lies on the window, its frame's border allowed."""
    x, y, w, h = d.geometry(main)
    px, py, pw, ph = rect
    if px < x - 8 or py < y - 40 or px + pw > x + w + 8 or py + ph > y + h + 8:
        raise Failure("%s (%d,%d %dx%d) reaches past the window (%d,%d %dx%d)" % (what, px, py, pw, ph, x, y, w, h))


def scenario_speed_limit_popover(d):
    """The bottom bar's speed-limit button opens the popover above itself; Escape closes it."""
    main = d.confirm_first_run()
    x, y, w, h = d.geometry(main)
    top = wait_until(lambda: side_bar_top(d, main), 30, "the side bar")
    d.activate(main)
    d.click(x + 33, top + 8 + 29)  # closes the first-run hint, changes nothing
    bx, by = x + 66 + 17, y + h - 12  # the button at the left end of the bottom bar
    # the button is a picture of its own, no plain grey square
    wait_until(lambda: d.screenshot().count(SPEED_LIMIT_INK, (bx - 11, by - 9, 22, 18), 24) >= 12, 20,
               "the speed-limit button's picture")
    before = set(menus(d))
    d.click(bx, by)
    popover = wait_until(lambda: [m for m in menus(d) if m not in before], 20, "the speed-limit popover")[0]
    px, py, pw, ph = d.geometry(popover)
    if not (py + ph <= by and px <= bx <= px + pw):
        raise Failure("the popover (%d,%d %dx%d) is not above the button at (%d,%d)" % (px, py, pw, ph, bx, by))
    on_the_window(d, main, (px, py, pw, ph), "the speed-limit popover")
    d.screenshot("popover")
    d.run(["xdotool", "key", "Escape"], check=True)
    wait_until(lambda: popover not in menus(d), 20, "the popover to close")


def item_names(items):
    return [i["name"] for i in items]


def scenario_twenty_links_keep_their_order(d):
    """Twenty links on one command line are listed in the order given, newest batch first: the
    running ones at the top in sight, every waiting row with its own name; the store keeps the
    order for the next start."""
    names = ["order-%02d.bin" % i for i in range(1, 21)]
    later = ["later-a.bin", "later-b.bin"]
    # the first ten are short: the queue starts waiting ones while the list is watched
    base = d.serve({n: payload((150 * 1024 if i < 10 else 3 * 1024 * 1024) + i, n) for i, n in enumerate(names + later)},
                   limit_rate="16k")
    page = PageInspector(d)
    main = d.confirm_first_run()
    d.hand_over(*[base + "/" + n for n in names])
    wait_until(lambda: len(d.transfers()) == 20 and sum(r[2] == ACTIVE for r in d.transfers()) == 5, 60,
               "twenty records, five of them running")
    seen = []

    def listed(want):
        items = page.local_items()
        seen[:] = [items]
        return item_names(items) == want and items

    def listed_running():
        # the store has each start before the window hears of it: the rows follow
        items = listed(names)
        return items and [i["name"] for i in items if i["state"] == "active"] == names[:5] and items

    try:
        items = wait_until(listed_running, 30, "the twenty items in the order given, the first five running")
    except Failure:
        raise Failure("the list shows %r" % [(i["name"], i["state"]) for i in seen[0]])
    running = [i for i in items if i["state"] == "active"]
    if any(not i["inView"] for i in running):
        raise Failure("running items out of sight: %r" % [i["name"] for i in running if not i["inView"]])
    d.screenshot("twenty")
    # while the queue starts the waiting ones, every row keeps its own name and its place
    def steady():
        if not listed(names):
            raise Failure("while the queue moved on the list showed %r" % item_names(seen[0]))
        return sum(r[2] == FINISHED for r in d.transfers()) >= 10

    wait_until(steady, 120, "ten finished, the list as it was")
    # a later batch comes above, in its own order
    d.hand_over(*[base + "/" + n for n in later])
    try:
        wait_until(lambda: listed(later + names), 30, "the later batch on top")
    except Failure:
        raise Failure("after the second batch the list shows %r" % item_names(seen[0]))
    # and the next start shows them so again
    quit_with_keys(d, main, d.apps[0])
    d.larkspan()
    d.window("^Larkspan$")
    try:
        wait_until(lambda: listed(later + names), 60, "the same order after a restart")
    except Failure:
        raise Failure("after a restart the list shows %r" % item_names(seen[0]))


def scenario_damaged_store_is_told(d):
    """A store damaged while the program was away (garbage over its last page): the next start
    says so in a window, the damaged file is kept aside whole beside it, and the list shows what
    could be read of it."""
    names = ["kept-%02d.bin" % i for i in range(1, 61)]
    base = d.serve({n: payload(8 * 1024 + i, n) for i, n in enumerate(names)})
    page = PageInspector(d)
    main = d.confirm_first_run()
    d.hand_over(*[base + "/" + n for n in names])
    wait_until(lambda: len(d.transfers()) == len(names) and all(r[2] == FINISHED for r in d.transfers()), 120,
               "every transfer finished")
    quit_with_keys(d, main, d.apps[0])
    # garbage over the last page that holds records (where the file's last page lies in the
    # table, or whether it holds records at all, depends on how the store grew)
    db = sqlite3.connect("file:%s?mode=ro" % d.store, uri=True)
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    leaves = [r[0] for r in db.execute("SELECT pageno FROM dbstat WHERE name = 'Task' AND pagetype = 'leaf' ORDER BY pageno")]
    db.close()
    if len(leaves) < 2:
        raise Failure("the store is too small to damage one page of its records: %d leaf pages" % len(leaves))
    with open(d.store, "r+b") as f:
        f.seek((leaves[-1] - 1) * page_size)
        f.write(b"\x5a" * page_size)
    with open(d.store, "rb") as f:
        cut = f.read()
    d.larkspan()
    # the main window and the alert, both "Larkspan": the alert is the smaller
    shown = wait_until(lambda: len(d.windows("^Larkspan$")) >= 2 and d.windows("^Larkspan$"), 60,
                       "a window beside the main one saying what happened to the list")
    alert = min(shown, key=lambda w: d.geometry(w)[2] * d.geometry(w)[3])
    d.screenshot("damaged-store")
    folder = os.path.dirname(d.store)
    kept = [n for n in os.listdir(folder) if n.startswith("tasks.sqlite.damaged-") and not n.endswith(("-wal", "-shm"))]
    if len(kept) != 1:
        raise Failure("the damaged store is not kept aside once: %r" % os.listdir(folder))
    with open(os.path.join(folder, kept[0]), "rb") as f:
        if f.read() != cut:
            raise Failure("the kept file is not the damaged store as it was")
    d.key(alert, "Return")
    wait_until(lambda: alert not in d.windows("^Larkspan$"), 20, "the window to close")
    stored = sorted(r[1] for r in d.transfers())
    if not stored or len(stored) >= len(names):
        raise Failure("the new store holds %d of %d transfers" % (len(stored), len(names)))
    wait_until(lambda: sorted(item_names(page.local_items())) == stored, 30,
               "the list showing the %d transfers read back" % len(stored))


def scenario_window_fits_the_screen(d):
    """At scale 2 on a screen 1000 pixels high the main window opens inside the screen, its
    bottom bar in sight."""
    d.env["QT_SCALE_FACTOR"] = "2"
    width, height = (int(v) for v in d.screen.split("x")[:2])
    page = PageInspector(d)
    d.larkspan()
    welcome = d.window("^Welcome to Larkspan$")
    d.key(welcome, "Return")
    main = d.window("^Larkspan$")
    x, y, w, h = wait_until(lambda: d.geometry(main), 20, "the main window's place")
    if x < 0 or y < 0 or x + w > width or y + h > height:
        raise Failure("the window (%d,%d %dx%d) does not fit the %dx%d screen" % (x, y, w, h, width, height))
    bar = wait_until(lambda: page.evaluate("larkspan.html", "(function(){var b=document.getElementById('bottombar');"
                                                            "if(!b) return null; var r=b.getBoundingClientRect();"
                                                            "return [r.top, r.bottom, window.innerHeight];})()"),
                     30, "the page's bottom bar")
    if bar[1] > bar[2] + 0.5 or bar[0] < 0:
        raise Failure("the bottom bar lies outside the page: %r" % (bar,))
    d.screenshot("scale2")


# The texts an item draws, each as far as it is seen (clipped by the boxes around it), that overlap
# another text of the same item: [[item name, text, other text]].
OVERLAPS = """(function () {
  function clip(r, el, li) {
    for (var a = el; a && a !== li.parentElement; a = a.parentElement) {
      if (getComputedStyle(a).overflow === 'visible') continue;
      var c = a.getBoundingClientRect();
      r = {left: Math.max(r.left, c.left), right: Math.min(r.right, c.right),
           top: Math.max(r.top, c.top), bottom: Math.min(r.bottom, c.bottom)};
    }
    return r;
  }
  var out = [];
  document.querySelectorAll('#transfer-list > li.transfer:not(.noshow)').forEach(function (li) {
    var texts = [].slice.call(li.querySelectorAll('.display-name, .size-total, .display-info span, .rate, .timestamp'))
      .filter(function (e) {
        var cs = getComputedStyle(e);
        return e.textContent.trim() && cs.display !== 'none' && cs.visibility !== 'hidden' && e.getClientRects().length;
      }).map(function (e) {
        var range = document.createRange();
        range.selectNodeContents(e);
        return {el: e, r: clip(range.getBoundingClientRect(), e, li)};
      });
    for (var i = 0; i < texts.length; i++)
      for (var k = i + 1; k < texts.length; k++) {
        var a = texts[i].r, b = texts[k].r;
        var w = Math.min(a.right, b.right) - Math.max(a.left, b.left), h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w > 1 && h > 1)
          out.push([li.querySelector('.display-name').getAttribute('fullname'), texts[i].el.className + ' ' + texts[i].el.textContent,
                    texts[k].el.className + ' ' + texts[k].el.textContent]);
      }
  });
  return out;
})()"""


def scenario_narrow_window_keeps_texts_apart(d):
    """However narrow the window is made, no text of an item is drawn over another: a finished
    item's time beside its size, a running one's speed beside its name and progress."""
    long_name = "a finished transfer with a name long enough to be shortened.bin"
    base = d.serve({long_name: payload(64 * 1024 + 9, "narrow-done"), "running.bin": payload(8 * 1024 * 1024, "narrow-run")},
                   limit_rate="40k")
    page = PageInspector(d)
    main = d.confirm_first_run()
    d.hand_over(base + "/" + urllib.parse.quote(long_name))
    wait_until(lambda: any(r[2] == FINISHED for r in d.transfers()), 60, "the first transfer finished")
    d.hand_over(base + "/running.bin")
    wait_status(d, "running.bin", ACTIVE, 60)
    for width in (520, 360, 180):
        # a busy machine's web engine can take its time over each new width
        d.run(["xdotool", "windowsize", "--sync", str(main), str(width), "480"], timeout=60, check=True)
        widths = []
        wait_until(lambda: widths.append(page.evaluate("larkspan.html", "document.documentElement.clientWidth"))
                   or (len(widths) > 3 and widths[-1] == widths[-2] == widths[-3]), 20, "the page to settle")
        overlaps = page.evaluate("larkspan.html", OVERLAPS)
        if overlaps is None or overlaps:
            d.screenshot("narrow-%d" % width)
            raise Failure("made %d pixels wide (the page %r), texts overlap: %r" % (width, widths[-1], overlaps))


# Content-Disposition naming the file "invoice<U+202E>fdp.exe", which reads "invoiceexe.pdf"
LYING_NAME = "invoice\u202efdp.exe"


def scenario_names_read_as_they_are(d):
    """A server's file name holding a right-to-left override is shown and saved without it."""
    data = payload(300 * 1024 + 1, "lying")
    base = d.serve({"lying.bin": data}, locations=(
        "    location = /lying.bin { add_header Content-Disposition \"attachment; filename*=UTF-8''%s\"; }\n"
        % urllib.parse.quote(LYING_NAME)))
    page = PageInspector(d)
    d.confirm_first_run()
    d.hand_over(base + "/lying.bin")
    wait_status(d, "lying.bin", FINISHED, 60)
    name = record(d, "lying.bin")[1]
    if name != "invoicefdp.exe":
        raise Failure("the store names the transfer %r" % name)
    saved = os.listdir(d.downloads)
    if "invoicefdp.exe" not in saved or any("\u202e" in n for n in saved):
        raise Failure("the downloads folder holds %r" % saved)
    if sha256_file(os.path.join(d.downloads, "invoicefdp.exe")) != sha256(data):
        raise Failure("the saved file differs from the served one")
    shown = wait_until(lambda: [i for i in page.local_items() if i["name"]], 30, "the item in the list")
    texts = page.evaluate("larkspan.html", "document.getElementById('transfer-list').innerText")
    if item_names(shown) != ["invoicefdp.exe"] or "\u202e" in (texts or ""):
        raise Failure("the list shows %r (%r)" % (item_names(shown), texts))


class DragSource:
    """The test drag source (tests/support/dragsource): a window whose mouse press starts a drag;
    it prints the target's answers ("action copy") and the drag's end ("result copy"), and stays
    until stopped, since the target fetches the data from it after the drop."""

    def __init__(self, d, at, args):
        if not d.drag_source:
            raise Failure("this scenario needs --drag-source")
        self.d = d
        self.proc = d._start([d.drag_source, "--at", "%d,%d" % at] + list(args), "drag source", stdout=subprocess.PIPE)
        self.out = b""
        self.win = d.window("^Drag source$", 30)

    def said(self, line):
        while select.select([self.proc.stdout], [], [], 0)[0]:
            chunk = os.read(self.proc.stdout.fileno(), 256)
            if not chunk:
                break
            self.out += chunk
        return line.encode() in self.out.splitlines()

    def drag_to(self, x, y):
        """Presses on the source, moves the pointer to x, y until the target takes the drag, and
        releases there."""
        d = self.d
        sx, sy, sw, sh = d.geometry(self.win)
        d.run(["xdotool", "mousemove", "--sync", str(sx + sw // 2), str(sy + sh // 2)], check=True)
        d.run(["xdotool", "mousedown", "1"], check=True)
        # the drag starts on the press; a pointer moved in steps crosses into the target window
        for i in range(1, 11):
            d.run(["xdotool", "mousemove", str(sx + sw // 2 + (x - sx - sw // 2) * i // 10),
                   str(sy + sh // 2 + (y - sy - sh // 2) * i // 10)], check=True)
        # the target answers each position it is told; a small wiggle tells it again
        nudge = [0]

        def accepted():
            nudge[0] ^= 1
            d.run(["xdotool", "mousemove", str(x + nudge[0]), str(y)], check=True)
            return self.said("action copy")
        try:
            wait_until(accepted, 20, "the program to take the drag")
            d.run(["xdotool", "mouseup", "1"], check=True)
            wait_until(lambda: self.said("result copy"), 20, "the drop to be taken")
        except Failure as e:
            raise Failure("%s; the drag source said %r" % (e, self.out))

    def close(self):
        self.d.stop_process(self.proc)


def torrent_file(path, name, data):
    """Writes a one-file .torrent for data (bencoded by hand, keys in order); answers its
    info-hash as the magnet links carry it (base32 of the SHA-1 of the info dictionary)."""
    def ben(v):
        if isinstance(v, int):
            return b"i%de" % v
        if isinstance(v, bytes):
            return b"%d:%s" % (len(v), v)
        if isinstance(v, dict):
            return b"d" + b"".join(ben(k) + ben(v[k]) for k in sorted(v)) + b"e"
        raise TypeError(v)
    piece = 16384
    pieces = b"".join(hashlib.sha1(data[i:i + piece]).digest() for i in range(0, len(data), piece))
    info = {b"length": len(data), b"name": name.encode(), b"piece length": piece, b"pieces": pieces}
    with open(path, "wb") as f:
        f.write(ben({b"announce": b"http://127.0.0.1:9/announce", b"info": info}))
    return base64.b32encode(hashlib.sha1(ben(info)).digest()).decode().lower()


def scenario_drops(d):
    """Links, text and files dragged from another program onto the window are taken: a link and
    the links of a text are downloaded, a dropped .torrent goes to the P2P core, and on the remote
    panel a drop goes the remote way."""
    link_data = payload(2 * 1024 * 1024 + 11, "drop-link")
    text_data = [payload(200 * 1024 + 7, "drop-text-1"), payload(100 * 1024 + 5, "drop-text-2")]
    base = d.serve({"dropped.bin": link_data, "text1.bin": text_data[0], "text2.bin": text_data[1]}, limit_rate="100k")
    torrent = os.path.join(d.root, "dropped.torrent")
    magnet = "magnet:?xt=urn:btih:" + torrent_file(torrent, "payload.bin", payload(40000, "drop-torrent"))
    # the fake core stands in for the P2P core (on a fresh home the program would fetch the real one)
    if not d.fake_core:
        raise Failure("this scenario needs --fakecore")
    conf = os.path.join(d.env["XDG_CONFIG_HOME"], "Larkspan")
    os.makedirs(conf)
    with open(os.path.join(conf, "Larkspan.conf"), "w") as f:
        f.write("[General]\nMlnetProgram=%s\nMlnetGuiPort=%d\nMlnetWebPort=%d\n" % (d.fake_core, free_port(), free_port()))
    main = d.confirm_first_run()
    top = wait_until(lambda: side_bar_top(d, main), 30, "the side bar")
    x, y, w, h = d.geometry(main)
    d.activate(main)
    d.click(x + 33, top + 8 + 29)  # closes the first-run hint, changes nothing
    source_at = (x + w - 200, y + h - 160)
    on_list = (x + w // 2, top + 60)               # the local list page
    on_side_bar = (x + 33, top + 8 + 5 * 60 + 40)  # the window below the side bar's buttons

    # a link, as a browser drags it
    source = DragSource(d, source_at, ["--url", base + "/dropped.bin"])
    source.drag_to(*on_list)
    wait_until(lambda: in_window(d, main, METRE) > 30, 30, "the dropped link's item running on the screen")
    d.screenshot("dropped-link")
    check_download(d, "dropped.bin", link_data, 60)
    source.close()

    # a selected text of two links, one a line
    source = DragSource(d, source_at, ["--text", "%s/text1.bin\n%s/text2.bin" % (base, base)])
    source.drag_to(*on_list)
    for name, data in (("text1.bin", text_data[0]), ("text2.bin", text_data[1])):
        check_download(d, name, data, 60)
    source.close()

    # a file from a file manager comes as a file: link; this one lands on the window beside the
    # page, and the core is handed the program's copy of it
    source = DragSource(d, source_at, ["--url", "file://" + urllib.parse.quote(torrent)])
    source.drag_to(*on_side_bar)
    try:
        wait_until(lambda: any(r[:3] == (magnet, "payload.bin", FINISHED) for r in d.transfers()), 60,
                   "the dropped .torrent's transfer to finish")
    except Failure as e:
        raise Failure("%s; the store holds %r" % (e, d.transfers()))
    source.close()
    core_log = os.path.join(d.env["XDG_DATA_HOME"], "Larkspan", "mlnet", "fake-mlnet.log")
    handed = [l[4:] for l in open(core_log, errors="replace").read().splitlines() if l.startswith("URL ")]
    if len(handed) != 1 or not handed[0].endswith("/dropped.torrent") or sha256_file(handed[0]) != sha256_file(torrent):
        raise Failure("the core was not handed one copy of the dropped .torrent: %r" % handed)

    # on the remote panel a drop goes to a download host; with no cloud account linked the
    # program asks to connect one first, and adds nothing
    d.activate(main)
    d.click(x + 33, top + 8 + 4 * 60 + 29)
    wait_until(lambda: marked_button(d, main, top) == 4, 20, "the remote panel")
    source = DragSource(d, source_at, ["--url", base + "/remote.bin"])
    source.drag_to(*on_list)
    question = wait_until(lambda: [q for q in d.windows("^Larkspan$") if q != main], 20, "the question to connect")[0]
    d.screenshot("connect-question")
    d.key(question, "Escape")  # Cancel
    wait_until(lambda: question not in d.windows("^Larkspan$"), 20, "the question to close")
    source.close()
    if len(d.transfers()) != 4 or "remote.bin" in open(os.path.join(d.root, "nginx", "access.log")).read():
        raise Failure("the remote drop was taken here: %r" % d.transfers())


def set_conf(d, **values):
    """Sets settings in the program's settings file while it is not running."""
    path = os.path.join(d.env["XDG_CONFIG_HOME"], "Larkspan", "Larkspan.conf")
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if l.split("=", 1)[0] not in values]
    at = lines.index("[General]") + 1 if "[General]" in lines else 0
    if not at:
        lines.insert(0, "[General]")
        at = 1
    lines[at:at] = ["%s=%s" % kv for kv in values.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def scenario_download_host_chooser(d):
    """Two machines share a folder. On the remote panel a dropped link, with no download host
    chosen yet, opens the chooser; it lists the other machine, and the link sent there is
    downloaded there."""
    data = payload(1024 * 1024 + 17, "far")
    base = d.serve({"far.bin": data})
    shared = os.path.join(d.root, "shared")
    os.makedirs(shared)
    other = Desktop(d.program, "other-host")
    try:
        other.machine_id = os.path.join(other.root, "machine-id")
        with open(other.machine_id, "w") as f:
            f.write("0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e\n")
        if subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/machine-id', other.machine_id],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            raise Skipped("this machine cannot give a program a machine id of its own (unshare -m)")
        other.start()
        for desk in (d, other):
            # the first start writes every setting afresh: these go in after it
            quit_with_keys(desk, desk.confirm_first_run(), desk.apps[0])
            # the served link is on this machine: the other may fetch it all the same
            set_conf(desk, RemoteDownloadSP="Folder", RemoteSharedFolder=shared, RemoteAllowLocalNetwork="true")
            r = subprocess.run(["secret-tool", "store", "--label=Larkspan remote download", "xdg:schema",
                                "org.larkspan.Secret", "key", "remoteDownloadSecret"], input=b"the phrase both share",
                               env=desk.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
            if r.returncode != 0:
                raise Failure("secret-tool store failed: %s" % r.stdout.decode(errors="replace"))
        other.larkspan()
        other.window("^Larkspan$")
        d.larkspan()
        main = d.window("^Larkspan$")
        wait_until(lambda: len([n for n in os.listdir(shared) if n.startswith(".larkspan-host-")]) == 2, 60,
                   "both machines' host files in the shared folder")
        top = wait_until(lambda: side_bar_top(d, main), 30, "the side bar")
        x, y, w, h = d.geometry(main)
        d.activate(main)
        d.click(x + 33, top + 8 + 4 * 60 + 29)
        wait_until(lambda: marked_button(d, main, top) == 4, 20, "the remote panel")
        source = DragSource(d, (x + w - 200, y + h - 160), ["--url", base + "/far.bin"])
        source.drag_to(x + w // 2, top + 60)
        chooser = d.window("^Choose Download Host$", 30)
        cx, cy, cw, ch = d.geometry(chooser)
        # the other machine's row, once the folder is read (the first row of the list)
        d.activate(chooser)

        def chosen():
            d.click(cx + cw // 2, cy + 45)
            d.screenshot("chooser")
            d.key(chooser, "Return")
            return chooser not in d.windows("^Choose Download Host$")
        wait_until(chosen, 60, "a host to choose in the chooser")
        source.close()
        check_download(other, "far.bin", data)
        if record(d, "far.bin"):
            raise Failure("the link sent away was downloaded here as well")
    finally:
        other.close(False)


def open_remote_pane(d):
    """The preferences window on its Remote pane: the window is titled after its pane."""
    d.larkspan("--preferences")
    prefs = d.window("^General$", 30)
    x, y, w, h = d.geometry(prefs)
    d.activate(prefs)

    def on_remote():
        for at in range(x + 20, x + w - 20, 30):  # along the toolbar until its Remote button
            d.click(at, y + 25)
            if d.windows("^Remote$"):
                return True
        return False
    wait_until(on_remote, 30, "the Remote pane")
    return d.window("^Remote$")


def scenario_remote_pane_links_shared_folder(d):
    """Remote download set up where a person looks for it: the Remote pane's folder chooser links a
    shared folder, its secret field puts the secret into the keyring, and the machine announces
    itself in that folder at once, with no settings file edited by hand."""
    shared = os.path.join(d.root, "shared")
    os.makedirs(shared)
    d.confirm_first_run()
    pane = open_remote_pane(d)
    d.key(pane, "alt+s")  # "Shared Folder..."
    chooser = d.window("^Choose the Folder Your Computers Share$", 30)
    d.activate(chooser)
    d.run(["xdotool", "type", "--delay", "20", shared], check=True)

    def chosen():
        if chooser not in d.windows("^Choose the Folder Your Computers Share$"):
            return True
        d.key(chooser, "Return")
        return False
    wait_until(chosen, 30, "the folder chooser to take the folder")
    wait_until(lambda: [n for n in os.listdir(shared) if n.startswith(".larkspan-host-")], 60,
               "this machine's host file in the shared folder")
    conf = open(os.path.join(d.env["XDG_CONFIG_HOME"], "Larkspan", "Larkspan.conf")).read()
    if "RemoteDownloadSP=Folder" not in conf or "RemoteSharedFolder=" + shared not in conf:
        raise Failure("the pane did not keep the shared folder:\n" + conf)
    # the secret field has the focus once the folder is linked
    d.activate(pane)
    d.run(["xdotool", "type", "--delay", "20", "the phrase both share"], check=True)
    d.run(["xdotool", "key", "Return"], check=True)

    def stored():
        r = subprocess.run(["secret-tool", "lookup", "xdg:schema", "org.larkspan.Secret", "key", "remoteDownloadSecret"],
                           env=d.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
        return r.stdout.strip() == b"the phrase both share"
    wait_until(stored, 30, "the shared secret in the keyring")
    d.screenshot("remote-pane")
    if "the phrase both share" in open(os.path.join(d.env["XDG_CONFIG_HOME"], "Larkspan", "Larkspan.conf")).read():
        raise Failure("the secret reached the settings file")


TITLE_LINE_ACTIVE = (104, 104, 104)    # the title bar's bottom line while the window is active
TITLE_LINE_INACTIVE = (167, 167, 167)  # and while it is not


def title_bar(d, main, top):
    """The title bar's bottom line colour (or None) and its top buttons' picture."""
    x, y, w, h = d.geometry(main)
    img = d.screenshot()
    line = top - 1
    colour = None
    for c in (TITLE_LINE_ACTIVE, TITLE_LINE_INACTIVE):
        if img.count(c, (x + 40, line, 40, 1), 2) == 40:
            colour = c
    buttons = b"".join(img.pixels[(row * img.width + x + 104) * 3:(row * img.width + x + 176) * 3]
                       for row in range(top - 42 + 8, top - 42 + 34))
    return colour, buttons


def scenario_title_bar_focus(d):
    """The title bar is drawn, and it and its top buttons pale while another window is the active
    one, and come back when the main window is active again; the search panel's bar is drawn."""
    main = d.confirm_first_run()
    top = wait_until(lambda: side_bar_top(d, main), 30, "the side bar")
    d.activate(main)
    focused = wait_until(lambda: (lambda t: t if t[0] == TITLE_LINE_ACTIVE else None)(title_bar(d, main, top)),
                         20, "the active title bar")
    d.screenshot("focused")
    x, y, w, h = d.geometry(main)
    other = d.run_in_background(["xmessage", "-title", "other", "-geometry", "+%d+%d" % (x + w // 2, y + h // 2),
                                 "another window"])
    d.activate(d.window("^other$"))
    unfocused = wait_until(lambda: (lambda t: t if t[0] == TITLE_LINE_INACTIVE else None)(title_bar(d, main, top)),
                           20, "the inactive title bar")
    d.screenshot("unfocused")
    if unfocused[1] == focused[1]:
        raise Failure("the top buttons look the same in an inactive window")
    d.activate(main)
    wait_until(lambda: title_bar(d, main, top) == focused, 20, "the active title bar and buttons back")
    d.stop_process(other)
    # the search panel's bar: a pale gradient with its line 28 rows below the title bar
    d.click(x + 33, top + 8 + 3 * 60 + 29)
    wait_until(lambda: search_bar_drawn(d, main, top), 20, "the search bar under the title bar")


def search_bar_drawn(d, main, top):
    x, y, w, h = d.geometry(main)
    img = d.screenshot()
    span = (x + 80, 0, 100, 1)
    line = img.count(TITLE_LINE_INACTIVE, (span[0], top + 27, span[2], 1), 2) == span[2]
    upper = img.count((249, 249, 249), (span[0], top, span[2], 1), 3) == span[2]
    lower = img.count((224, 224, 224), (span[0], top + 26, span[2], 1), 3) == span[2]
    return line and upper and lower


GREY_TEXT = (153, 153, 153)  # the page's message box text
HIT_HASH = "00112233445566778899aabbccddeeff"


def message_text(d, main, top):
    """Grey text pixels where the page's message box stands (a third down the list)."""
    x, y, w, h = d.geometry(main)
    page_h = y + h - 30 - top
    # narrow: the spinner's dots (#bbb) are not text
    return d.screenshot().count(GREY_TEXT, (x + 70, top + int(page_h * 0.3), w - 74, int(page_h * 0.2)), 15)


def use_fake_core(d, script_lines):
    """The settings name the fake core as mlnet, on free ports, and keep the search panel's
    settings; the fake core answers searches from the script (keywords, name, size, hash,
    sources, done)."""
    if not d.fake_core:
        raise Failure("no fake core given (--fakecore)")
    conf = os.path.join(d.env["XDG_CONFIG_HOME"], "Larkspan", "Larkspan.conf")
    with open(conf) as f:
        lines = f.read().splitlines()
    keys = {"MlnetProgram": d.fake_core, "MlnetGuiPort": str(free_port()), "MlnetWebPort": str(free_port()),
            "P2PSwitch": "201", "FactoryReset": "false"}
    out, in_general = [], False
    for line in lines:
        if line.startswith("["):
            if in_general:
                out += ["%s=%s" % kv for kv in keys.items()]
                keys = {}
            in_general = line == "[General]"
        elif in_general and line.split("=", 1)[0] in keys:
            continue
        out.append(line)
    if keys:
        if not in_general:
            out.append("[General]")
        out += ["%s=%s" % kv for kv in keys.items()]
    with open(conf, "w") as f:
        f.write("\n".join(out) + "\n")
    mlnet = os.path.join(d.env["XDG_DATA_HOME"], "Larkspan", "mlnet")
    os.makedirs(mlnet, exist_ok=True)
    script = os.path.join(d.root, "search-script.txt")
    with open(script, "w") as f:
        f.write("".join("\t".join(map(str, l)) + "\n" for l in script_lines))
    with open(os.path.join(mlnet, "fake-mlnet.conf"), "w") as f:
        f.write("tick 40\nscript %s\n" % script)
    return os.path.join(mlnet, "fake-mlnet.log")


def core_log(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def scenario_search_panel(d):
    """The search panel on screen, against the fake core: it opens with its message, refuses an
    empty search with an alert, takes typed words to the core, shows the hit, downloads it from
    its context menu, and says when nothing was found."""
    main = d.confirm_first_run()
    quit_with_keys(d, main, d.apps[0])
    log = use_fake_core(d, [("big movie", "Big Movie.avi", 700000000, HIT_HASH, 12, 0)])
    d.larkspan()
    main = d.window("^Larkspan$")
    top = wait_until(lambda: side_bar_top(d, main), 30, "the side bar")
    x, y, w, h = d.geometry(main)
    d.activate(main)
    d.click(x + 33, top + 8 + 3 * 60 + 29)
    wait_until(lambda: marked_button(d, main, top) == 3, 20, "the search button marked")
    wait_until(lambda: stored_panel(d) == 105, 20, "panel 105 stored")
    press_enter = wait_until(lambda: message_text(d, main, top) > 30 and page_picture(d, main, top), 20,
                             "the search panel's message on the screen")
    d.screenshot("search-open")

    # Enter without words: an alert, the panel stays as it was
    field = (x + w - 11 - 100, top - 21)
    d.click(*field)
    alerts_before = len(d.windows("^Larkspan$"))
    d.run(["xdotool", "key", "Return"], check=True)
    wait_until(lambda: len(d.windows("^Larkspan$")) > alerts_before, 20, "the alert for a search without words")
    d.screenshot("search-refused")
    d.run(["xdotool", "key", "Return"], check=True)
    wait_until(lambda: len(d.windows("^Larkspan$")) == alerts_before, 20, "the alert to close")
    wait_until(lambda: message_text(d, main, top) > 30, 20, "the search panel's message back after the alert")
    if any(l.startswith("SEARCH ") for l in core_log(log)):
        raise Failure("a search without words reached the core")

    # typed words reach the core; the hit takes the message's place
    d.activate(main)
    d.click(*field)
    d.run(["xdotool", "type", "--delay", "30", "big movie"], check=True)
    d.run(["xdotool", "key", "Return"], check=True)
    wait_until(lambda: any(l.startswith("SEARCH big movie|") for l in core_log(log)), 60,
               "the typed words at the core")
    wait_until(lambda: message_text(d, main, top) < 5 and page_picture(d, main, top) != press_enter, 30,
               "the hit on the screen")
    d.screenshot("search-hit")

    # the hit's context menu downloads it: a click on its first item, "Start Download" (the
    # hit is selected first; a menu opened before the page has marked it offers nothing)
    row = (x + 200, top + 28 + 25)
    d.click(*row)
    def pick():
        before = set(menus(d))
        d.run(["xdotool", "mousemove", str(row[0]), str(row[1]), "click", "3"], check=True)
        menu = wait_until(lambda: [m for m in menus(d) if m not in before], 10, "the hit's context menu")[0]
        mx, my, mw, mh = d.geometry(menu)
        d.click(mx + 30, my + 12)
        try:
            return wait_until(lambda: menu not in menus(d), 2, "the menu to close after its item")
        except Failure:
            d.run(["xdotool", "key", "Escape"], check=True)
            wait_until(lambda: menu not in menus(d), 10, "the menu to close")
            return False
    wait_until(pick, 40, "the hit chosen from its context menu")
    wait_until(lambda: any(r[0].startswith("ed2k://") and HIT_HASH in r[0] for r in d.transfers()), 30,
               "the chosen hit in the store")

    # nothing found: after the quiet time the panel says so
    d.activate(main)
    d.click(*field)
    d.run(["xdotool", "key", "ctrl+a"], check=True)
    d.run(["xdotool", "type", "--delay", "30", "nothing"], check=True)
    d.run(["xdotool", "key", "Return"], check=True)
    wait_until(lambda: any(l.startswith("SEARCH nothing|") for l in core_log(log)), 30, "the second search at the core")
    wait_until(lambda: message_text(d, main, top) > 30 and page_picture(d, main, top) != press_enter, 30,
               "the no-hit message on the screen")
    d.screenshot("search-empty")


# ------------------------------------------------------------------ the browser extension

BLOCKS = {  # the download links of the test page: a block of its own colour each
    "small.bin": (0x10, 0xa0, 0x10),
    "big.bin": (0xe0, 0x10, 0xa0),
    "menu.bin": (0xf0, 0x90, 0x00),
    "later.bin": (0x80, 0x40, 0x00),
}


def extension_page(names):
    links = "".join('<a href="%s" style="display:block;width:300px;height:90px;margin:16px;background:#%02x%02x%02x"></a>'
                    % ((n,) + BLOCKS[n]) for n in names)
    return ("<!DOCTYPE html><html><head><title>Downloads</title></head>"
            "<body style='margin:0;background:#fff'>%s</body></html>" % links).encode()


def find_colour(img, colour, rect=None, tolerance=6, step=3):
    """The centre of the pixels of a colour (sampled every step pixels), or None."""
    x0, y0, w, h = rect or (0, 0, img.width, img.height)
    xs, ys = [], []
    for y in range(max(0, y0), min(img.height, y0 + h), step):
        row = img.pixels[y * img.width * 3:(y + 1) * img.width * 3]
        for x in range(max(0, x0), min(img.width, x0 + w), step):
            i = x * 3
            if all(abs(row[i + k] - colour[k]) <= tolerance for k in range(3)):
                xs.append(x)
                ys.append(y)
    if len(xs) < 20:
        return None
    return (sum(xs) // len(xs), sum(ys) // len(ys))


def bluish(img, x, y):
    i = (y * img.width + x) * 3
    r, g, b = img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]
    return b > 150 and b - r > 70 and b - g > 30


def menu_icon(before, after, near):
    """Where Larkspan's (blue) icon came up in a context menu opened at near: the centre of the
    bluish pixels the menu brought, or None."""
    xs, ys = [], []
    for y in range(max(0, near[1] - 500), min(after.height, near[1] + 500)):
        for x in range(max(0, near[0] - 400), min(after.width, near[0] + 400)):
            if bluish(after, x, y) and not bluish(before, x, y):
                xs.append(x)
                ys.append(y)
    if len(xs) < 15:
        return None
    return (sum(xs) // len(xs), sum(ys) // len(ys))


def download_with_larkspan(d, window, x, y):
    """Picks "Download with Larkspan" from the menu of the link at (x, y): found by Larkspan's
    icon, looked at with the pointer off the link (an item under the pointer is highlighted)."""
    d.activate(window)
    d.run(["xdotool", "mousemove", str(x), str(y)], check=True)
    before = d.screenshot()
    d.run(["xdotool", "click", "3"], check=True)
    d.run(["xdotool", "mousemove", str(x - 60), str(y)], check=True)
    icon = wait_until(lambda: menu_icon(before, d.screenshot(), (x, y)), 20, "Larkspan's item in the link's menu")
    d.screenshot("link-menu")
    d.click(*icon)


def requests(d):
    """The test server's requests: [(path, status, cookie, referrer, user agent, method, bytes sent, accept)]."""
    log = os.path.join(d.root, "nginx", "requests.log")
    if not os.path.exists(log):
        return []
    return [tuple(line.rsplit("|", 3)[0].split("|", 4)) + tuple(line.rsplit("|", 3)[1:])
            for line in open(log).read().splitlines()]


def by_browser(r):
    """A request of the browser's own: a navigation, which asks for pages first (Larkspan asks for anything)."""
    return "text/html" in r[7]


def larkspan_requests(d, name):
    """The requests Larkspan made for a file."""
    return [r for r in requests(d) if r[0] == "/" + name and not by_browser(r)]


def browser_agent(d):
    return next(r[4] for r in requests(d) if r[0] == "/index.html")


def check_handed_over(d, name, data, cookie, page):
    """Larkspan downloaded the file itself, with the page's cookie and the page as referrer."""
    check_download(d, name, data)
    mine = larkspan_requests(d, name)
    if not mine:
        raise Failure("Larkspan made no request for %s: %r" % (name, requests(d)))
    for r in mine:
        if cookie not in r[2].split("; ") or r[3] != page:
            raise Failure("Larkspan's request for %s lacks the page's cookie or referrer: %r" % (name, r))
        if r[4] != browser_agent(d):
            raise Failure("Larkspan's request for %s is not sent as the browser: %r" % (name, r))


def program_pid(d):
    """The pid of the program that listens on the single-instance socket, or None."""
    import struct
    path = os.path.join(d.env["XDG_RUNTIME_DIR"], "larkspan.sock")
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(path)
            pid, _, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
            return pid
    except OSError:
        return None


def stand_in_browsers(d, names):
    """Programs of those names first on PATH that record how they were started, so that what the
    program opens in a browser is seen and no real browser comes up."""
    stubs = os.path.join(d.root, "stubs")
    os.makedirs(stubs, exist_ok=True)
    for name in names:
        stub = os.path.join(stubs, name)
        with open(stub, "w") as f:
            f.write('#!/bin/sh\necho "$0 $*" >> "%s/opened.log"\n' % d.root)
        os.chmod(stub, 0o755)
    d.env["PATH"] = stubs + ":" + d.env["PATH"]
    return os.path.join(d.root, "opened.log")


def install_from_system_pane(d, main, button):
    """Opens the Preferences' System pane and clicks an extension button ("firefox" or "chrome");
    the alert that follows is answered with Return and the window closed."""
    d.hand_over("--preferences")
    prefs = d.window("^General$")
    d.activate(prefs)
    d.run(["xdotool", "mousemove", "--window", str(prefs), "286", "25", "click", "1"], check=True)
    prefs = d.window("^System$")
    x, y, w, h = d.geometry(prefs)
    d.click(x + SYSTEM_PANE_BUTTONS[button][0], y + SYSTEM_PANE_BUTTONS[button][1])
    alert = wait_until(lambda: [a for a in d.windows("^Larkspan$") if a != main], 20, "the extension's alert")[0]
    d.screenshot("extension-alert")
    d.key(alert, "Return")
    wait_until(lambda: alert not in d.windows("^Larkspan$"), 20, "the alert to close")
    d.key(prefs, "ctrl+w")
    wait_until(lambda: not d.windows("^System$"), 20, "the Preferences to close")


# where the extension buttons are inside the System pane's window
SYSTEM_PANE_BUTTONS = {"firefox": (79, 202), "chrome": (228, 202)}


def chromium_profile(d, downloads):
    """A fresh Chromium profile in the scenario's configuration folder, saving its downloads to a
    folder of its own."""
    default = os.path.join(d.env["XDG_CONFIG_HOME"], "chromium", "Default")
    os.makedirs(default)
    with open(os.path.join(default, "Preferences"), "w") as f:
        json.dump({"download": {"default_directory": downloads, "prompt_for_download": False, "directory_upgrade": True},
                   "browser": {"has_seen_welcome_page": True}}, f)
    return default


def chromium_downloads(profile):
    """The downloads Chromium keeps in its history (read after it has quit)."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(profile, "History"), uri=True, timeout=5)
    try:
        return [r[0] for r in db.execute("SELECT target_path FROM downloads")]
    finally:
        db.close()


class ChromiumUnderTest:
    """Debian's Chromium, loading the unpacked extension from its command line."""
    program = "/usr/bin/chromium"
    button = "chrome"
    # the browser stops at its first bytes of a handed-over file (an eighth of the file at most)
    fetch_share = 8
    holds_its_fetch = True
    notices_on_the_desktop = True
    stand_ins = ["google-chrome", "chromium"]

    def manifest(self, d):
        return os.path.join(d.env["XDG_CONFIG_HOME"], "chromium", "NativeMessagingHosts", "org.larkspan.host.json")

    def opened(self, extension):
        return "chrome://extensions/"

    def start(self, d, extension, page, downloads):
        self.profile = chromium_profile(d, downloads)
        self.process = d.run_in_background([
            self.program, "--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
            "--password-store=basic", "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--force-color-profile=srgb", "--hide-crash-restore-bubble",
            "--disable-features=DisableLoadExtensionCommandLineSwitch",
            "--load-extension=" + extension["folder"], "--window-position=0,0", "--window-size=1200,760", page])
        return d.window(" - Chromium$")

    def open(self, d, url):
        # a tab of the running browser, as a second start hands it over
        d.run([self.program, "--no-sandbox", url], check=True)

    # a page, not a download: a tab of its own as well
    show = open

    def back_to_page(self, d, window, page):
        d.key(window, "ctrl+1")  # the first tab

    kept_too = []

    def more_cases(self, d, base, downloads, files):
        pass

    def kept(self, d, window, expected):
        # its history, once it has closed its window as a user closes it
        d.key(window, "ctrl+shift+w")
        wait_until(lambda: self.process.poll() is not None, 60, "the browser to quit")
        return [os.path.basename(p) for p in chromium_downloads(self.profile)]


class FirefoxUnderTest:
    """Debian's Firefox ESR, given the packed extension through its remote protocol (as a
    temporary add-on: Mozilla has not signed it)."""
    program = "/usr/bin/firefox-esr"
    button = "firefox"
    # its download goes on while Larkspan's transfer starts (a pause would drop the fetch, and a
    # filter of the response can't hold a download: the browser ends it with "Invalid request ID")
    fetch_share = 4
    holds_its_fetch = False
    # its notifications do not reach the desktop's notification server here
    notices_on_the_desktop = False
    stand_ins = ["firefox", "firefox-esr"]

    def manifest(self, d):
        return os.path.join(d.home, ".mozilla", "native-messaging-hosts", "org.larkspan.host.json")

    def opened(self, extension):
        return extension["package"]

    def start(self, d, extension, page, downloads):
        port = free_port()
        profile = firefox_profile(d, downloads, port)
        d.env["MOZ_CRASHREPORTER_DISABLE"] = "1"
        self.process = d.run_in_background([self.program, "--marionette", "--remote-allow-system-access", "--no-remote",
                                            "--profile", profile, "--width", "1200", "--height", "760", "about:blank"])
        self.remote = Marionette(port)
        self.remote.call("WebDriver:NewSession", {"capabilities": {}})
        self.remote.call("Addon:Install", {"path": extension["package"], "temporary": True, "allowPrivateBrowsing": True})
        self.remote.call("WebDriver:Navigate", {"url": page})
        return d.window("Downloads — Mozilla Firefox")

    def open(self, d, url):
        # from the page as it is (a navigation that ends in a download never ends for the protocol)
        self.remote.call("WebDriver:ExecuteScript", {"script": "window.location.href = arguments[0];", "args": [url]})

    def show(self, d, url):
        # a page: the protocol's navigation returns once it has loaded, so a next one cannot
        # overtake it (a script's navigation started while the last page still loads is lost)
        self.remote.call("WebDriver:Navigate", {"url": url})

    def back_to_page(self, d, window, page):
        self.remote.call("WebDriver:Navigate", {"url": page})

    # a private window's download leaves Firefox's list with the window
    kept_too = ["inline.zip", "made.zip", "nohelper.bin"]

    def more_cases(self, d, base, downloads, files):
        firefox_cases(d, self, base, downloads, files)

    def kept(self, d, window, expected):
        # its list as it is now (an erase may come a moment after the file went)
        seen = []

        def only_those():
            seen[:] = [os.path.basename(p) for p, _ in self.remote.browser_downloads()]
            return sorted(seen) == expected
        try:
            wait_until(only_those, 10, "Firefox's list of downloads")
        except Failure:
            pass
        return seen


def browser_extension_scenario(d, browser):
    """The browser with the extension from this tree and the helper installed from the System
    pane: a click on a download link, and "Download with Larkspan" on a link's menu, make Larkspan
    download the file with the page's cookie and referrer, and the browser keeps nothing of it; a
    small file stays with the browser; with Larkspan not running, the click starts it."""
    if not os.access(browser.program, os.X_OK):
        raise Skipped("%s is not installed" % browser.program)
    share = os.path.join(os.path.dirname(d.program), "..", "share", "larkspan")
    extension = {"folder": os.path.abspath(os.path.join(share, "browser-extension")),
                 "package": os.path.abspath(os.path.join(share, "larkspan-browser-extension.xpi"))}
    host = os.path.join(os.path.dirname(d.program), "larkspan-browser-host")
    files = {"small.bin": payload(100 * 1024 + 1, "small"), "big.bin": payload(6 * 1024 * 1024 + 7, "big"),
             "menu.bin": payload(3 * 1024 * 1024 + 5, "menu"), "later.bin": payload(2 * 1024 * 1024 + 3, "later"),
             "files/scoped.bin": payload(4 * 1024 * 1024 + 9, "scoped"), "once.bin": payload(3 * 1024 * 1024 + 1, "once"),
             "form.bin": payload(2 * 1024 * 1024 + 2, "form's link"), "posted.bin": payload(2 * 1024 * 1024 + 3, "form's answer"),
             "fast/fast.bin": payload(24 * 1024 * 1024 + 11, "fast"), "dlattr.zip": payload(2 * 1024 * 1024 + 13, "attr"),
             "waiting.bin": payload(3 * 1024 * 1024 + 3, "waiting"), "twin-a.bin": payload(2 * 1024 * 1024 + 5, "twin a"),
             "twin-b.bin": payload(2 * 1024 * 1024 + 7, "twin b"), "private.bin": payload(3 * 1024 * 1024 + 5, "private"),
             "nohelper.bin": payload(2 * 1024 * 1024 + 9, "no helper"), "other.bin": payload(2 * 1024 * 1024 + 11, "other site")}
    cookie = "lk_page=" + hashlib.sha256(d.root.encode()).hexdigest()[:16]
    once = OneTimeServer(files["once.bin"])
    held = HeldAnswerServer(payload(64 * 1024 * 1024 + 17, "held"), "held.bin")
    waiting = OneTimeServer(files["waiting.bin"], "waiting.bin")
    os.makedirs(os.path.join(d.root, "www", "files"))
    os.makedirs(os.path.join(d.root, "www", "fast"))
    base = d.serve(dict(files, **{"index.html": extension_page(list(BLOCKS))}, **case_pages(once.url)), limit_rate="1m",
                   page_cookie=cookie, locations=case_locations(cookie))
    # a page with a link to another site (this server under another name), made once its port is known
    with open(os.path.join(d.root, "www", "case-other.html"), "wb") as f:
        f.write(("<!DOCTYPE html><html><head><title>Case</title></head><body style='margin:0'>"
                 '<a href="%s/other.bin" style="display:block;width:300px;height:90px;margin:16px;background:#%02x%02x%02x"></a>'
                 "</body></html>" % ((base.replace("127.0.0.1", "localhost"),) + OTHER_SITE_BLOCK)).encode())
    page = base + "/index.html"
    opened = stand_in_browsers(d, browser.stand_ins)
    main = d.confirm_first_run()

    install_from_system_pane(d, main, browser.button)
    manifest = browser.manifest(d)
    wait_until(lambda: os.path.exists(manifest), 10, "the helper's manifest")
    if json.load(open(manifest))["path"] != os.path.abspath(host):
        raise Failure("the manifest names another helper: %s" % open(manifest).read())
    wait_until(lambda: os.path.exists(opened) and browser.opened(extension) in open(opened).read(), 10,
               "the extension opened in the browser")

    downloads = os.path.join(d.root, "browser-downloads")
    os.makedirs(downloads)
    window = browser.start(d, extension, page, downloads)
    # a browser's first start, beside the other scenarios of a whole run, has taken over a minute
    spots = wait_until(lambda: (lambda img: all(find_colour(img, c) for c in BLOCKS.values()) and
                                {n: find_colour(img, c) for n, c in BLOCKS.items()})(d.screenshot()), 150, "the page's links")

    def click(name):
        d.activate(window)
        d.click(*spots[name])

    # a small file stays with the browser
    click("small.bin")
    small = os.path.join(downloads, "small.bin")
    wait_until(lambda: os.path.isfile(small) and sha256_file(small) == sha256(files["small.bin"]), 60,
               "the browser's own download of the small file")

    # a click: Larkspan downloads the file with the page's cookie and referrer, the browser drops its own
    click("big.bin")
    check_handed_over(d, "big.bin", files["big.bin"], cookie, page)
    wait_until(lambda: not [n for n in os.listdir(downloads) if n.startswith("big")], 30,
               "the browser's own download to go: %r" % os.listdir(downloads))

    # the link's menu
    download_with_larkspan(d, window, *spots["menu.bin"])
    check_handed_over(d, "menu.bin", files["menu.bin"], cookie, page)
    if [r for r in requests(d) if r[0] == "/menu.bin" and r not in larkspan_requests(d, "menu.bin")]:
        raise Failure("the browser fetched the file of the menu's item itself")

    # the link's menu on a link to another site: the file goes with that site's own cookie, not the page's
    browser.show(d, base.replace("127.0.0.1", "localhost") + "/other-site.html")
    wait_until(lambda: [r for r in requests(d) if r[0] == "/other-site.html"], 60, "the other site's page")
    browser.show(d, base + "/case-other.html")
    spot = wait_until(lambda: find_colour(d.screenshot(), OTHER_SITE_BLOCK), 60, "the link to the other site")
    download_with_larkspan(d, window, *spot)
    check_download(d, "other.bin", files["other.bin"])
    mine = larkspan_requests(d, "other.bin")
    if not mine or [r for r in mine if OTHER_SITE_COOKIE not in r[2].split("; ") or cookie in r[2].split("; ")
                    or r[3] != base + "/case-other.html"]:
        raise Failure("Larkspan's requests for the other site's file: %r" % mine)

    hand_off_cases(d, browser, base, downloads, files)
    if browser.holds_its_fetch:
        held_fetch_case(d, browser, downloads, held)
    browser.more_cases(d, base, downloads, files)
    browser.back_to_page(d, window, page)

    # with Larkspan not running, the click starts it
    quit_with_keys(d, main, d.apps[0])
    click("later.bin")
    pid = wait_until(lambda: program_pid(d), 60, "Larkspan started by the helper")
    d.started_pids.append(pid)
    check_handed_over(d, "later.bin", files["later.bin"], cookie, page)
    wait_until(lambda: not [n for n in os.listdir(downloads) if n.startswith("later")], 30,
               "the browser's own download to go: %r" % os.listdir(downloads))

    # a transfer that would not start now (Larkspan set to start its transfers only when told): the
    # browser keeps its download of a link good for one fetch, and Larkspan keeps no transfer of it
    d.key(d.window("^Larkspan$"), "ctrl+q")
    wait_until(lambda: program_pid(d) is None and not os.path.exists("/proc/%d" % pid), 30, "Larkspan to quit")
    set_conf(d, ManualStartDownload="true")
    browser.open(d, waiting.url)
    d.started_pids.append(wait_until(lambda: program_pid(d), 60, "Larkspan started by the helper"))
    kept_file = os.path.join(downloads, "waiting.bin")
    wait_until(lambda: os.path.isfile(kept_file) and sha256_file(kept_file) == sha256(files["waiting.bin"]), 120,
               "the browser's own download of the waiting link: %r" % os.listdir(downloads))
    wait_until(lambda: record(d, "waiting.bin") is None, 30, "Larkspan's transfer of the waiting link to go: %r" % d.transfers())

    # the browser keeps only the small file and those Larkspan could not take; Larkspan never asked for the small one
    expected = sorted(KEPT_BY_BROWSER + browser.kept_too)
    kept = browser.kept(d, window, expected)
    if sorted(kept) != expected:
        raise Failure("the browser keeps these downloads: %r" % kept)
    if larkspan_requests(d, "small.bin"):
        raise Failure("Larkspan downloaded the small file too")


SCOPED = "lk_scoped=only-under-files"
KEPT_BY_BROWSER = ["form.bin", "once.bin", "scoped.bin", "small.bin", "waiting.bin"]


def case_pages(once_url):
    """Pages that start a download as they load, one each (a browser lets a page start one)."""
    def page(body):
        return ("<!DOCTYPE html><html><head><title>Case</title></head><body>%s</body></html>" % body).encode()
    return {
        # a redirect to a file under a cookie of its own path
        "case-scoped.html": page('<script>location.href = "/r/scoped";</script>'),
        "case-fast.html": page('<script>location.href = "/fast/fast.bin";</script>'),
        # a name of the page's choosing
        "case-attr.html": page('<a id="a" href="/dlattr.zip" download="renamed-by-attr.zip">zip</a>'
                               '<script>document.getElementById("a").click();</script>'),
        # a form whose answer differs from what a GET of its address gives
        "case-form.html": page('<form method="post" action="/form.bin"><input type="hidden" name="a" value="1"></form>'
                               '<script>document.forms[0].submit();</script>'),
        # a link good for one fetch
        "case-once.html": page('<script>location.href = %s;</script>' % json.dumps(once_url)),
        # two downloads at once
        "case-two.html": page('<a id="a" href="/twin-a.bin" download>a</a><a id="b" href="/twin-b.bin" download>b</a>'
                              '<script>document.getElementById("a").click(); document.getElementById("b").click();</script>'),
        # files the page made itself, of a kind Larkspan takes and above the small-file size
        "case-made.html": page('<script>'
                               'const blob = new Blob([new Uint8Array(%d)], { type: "application/zip" });'
                               'const a = document.createElement("a"); a.href = URL.createObjectURL(blob); a.download = "made.zip";'
                               'document.body.append(a); a.click();'
                               'const b = document.createElement("a"); b.download = "inline.zip";'
                               'b.href = "data:application/zip;base64," + btoa("\\0".repeat(%d));'
                               'document.body.append(b); b.click();</script>' % (MADE_BYTES, MADE_BYTES)),
        "case-private.html": page('<script>location.href = "/private.bin";</script>'),
        # the other site's page, which sets that site's cookie
        "other-site.html": page("Another site"),
    }


MADE_BYTES = 1536 * 1024


OTHER_SITE_BLOCK = (0x60, 0x20, 0x90)
OTHER_SITE_COOKIE = "lk_other=its-own"


def case_locations(cookie):
    return ('    location = /other-site.html { add_header Set-Cookie "%s; Path=/; HttpOnly"; }\n' % OTHER_SITE_COOKIE +
            '    location = /case-scoped.html { add_header Set-Cookie "%s; Path=/; HttpOnly";\n'
            '                                   add_header Set-Cookie "%s; Path=/files; HttpOnly"; }\n'
            '    location = /r/scoped { return 302 /files/scoped.bin; }\n'
            '    location /files/ { limit_rate 8m; if ($http_cookie !~ "%s") { return 403; } }\n'
            '    location /fast/ { limit_rate 8m; }\n'
            '    location = /form.bin { error_page 405 =200 /posted.bin; }\n' % (cookie, SCOPED, SCOPED))


class ScriptedServer:
    """A file served by a script of its own: answer(handler, n) answers the n-th request (0 first)."""

    def __init__(self, data, name):
        import http.server
        import threading
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with server.lock:
                    n = server.served
                    server.served += 1
                server.answer(self, n)

            def log_message(self, *args):
                pass

        self.data = data
        self.lock = threading.Lock()
        self.served = 0
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/%s" % (self.httpd.server_address[1], name)

    def head(self, handler, status, length):
        handler.send_response(status)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(length))
        handler.end_headers()


class OneTimeServer(ScriptedServer):
    """A link signed for one fetch: the file once (at about 2 MB/s), then 410 Gone."""

    def __init__(self, data, name="once.bin"):
        super().__init__(data, name)

    def answer(self, handler, n):
        if n > 0:
            self.head(handler, 410, 0)
            return
        self.head(handler, 200, len(self.data))
        try:
            for at in range(0, len(self.data), 64 * 1024):
                handler.wfile.write(self.data[at:at + 64 * 1024])
                time.sleep(0.03)  # pacing the body, not a wait for anything
        except OSError:
            pass


class HeldAnswerServer(ScriptedServer):
    """The file at about 8 MB/s to the first request (the browser's); every later one (Larkspan's)
    is answered only once the first has ended or its reader has stopped taking bytes (nothing
    taken for two seconds). A browser that goes on reading while Larkspan is asked gets the whole
    file; one held at its first bytes leaves most of it unsent. browser_bytes: what the first
    reader took."""

    STALL_S = 2.0

    def __init__(self, data, name):
        import threading
        super().__init__(data, name)
        self.browser_bytes = 0
        self.browser_done = threading.Event()

    def answer(self, handler, n):
        if n > 0:
            self.browser_done.wait(90)
            self.head(handler, 200, len(self.data))
            try:
                handler.wfile.write(self.data)
            except OSError:
                pass
            return
        self.head(handler, 200, len(self.data))
        handler.wfile.flush()
        sock = handler.connection
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 256 * 1024)  # little of it waits in this side's buffer
        view = memoryview(self.data)
        try:
            while self.browser_bytes < len(self.data):
                if not select.select([], [sock], [], self.STALL_S)[1]:
                    self.browser_done.set()  # held: it takes nothing more
                    continue
                self.browser_bytes += sock.send(view[self.browser_bytes:self.browser_bytes + 64 * 1024])
                time.sleep(0.008)  # pacing the body, not a wait for anything
        except OSError:
            pass  # the reader went away
        self.browser_done.set()


def browser_fetches(d, path):
    """The browser's requests for a path."""
    return [r for r in requests(d) if r[0] == path and by_browser(r)]


def hand_off_cases(d, browser, base, downloads, files):
    """What Larkspan can't fetch as the browser did stays with the browser; what it takes it
    fetches from the file's own address with that address's cookie, and the browser fetches no
    more than its first bytes."""
    served = {"form.bin": "posted.bin", "scoped.bin": "files/scoped.bin"}

    def in_browser(name):
        path = os.path.join(downloads, name)
        wait_until(lambda: os.path.isfile(path) and sha256_file(path) == sha256(files[served.get(name, name)])
                   and not [n for n in os.listdir(downloads) if n.endswith((".crdownload", ".part"))], 120,
                   "the browser's own download of %s: %r" % (name, os.listdir(downloads)))

    # a redirect to a file under a path-scoped HttpOnly cookie
    browser.open(d, base + "/case-scoped.html")
    check_download(d, "scoped.bin", files["files/scoped.bin"])
    mine = [r for r in requests(d) if r[0] == "/files/scoped.bin" and r not in browser_fetches(d, "/files/scoped.bin")]
    if not mine or [r for r in mine if SCOPED not in r[2].split("; ") or r[1] not in ("200", "206")]:
        raise Failure("Larkspan's requests for the scoped file: %r" % mine)
    wait_until(lambda: not [n for n in os.listdir(downloads) if n.startswith("scoped")], 30,
               "the browser's own download to go: %r" % os.listdir(downloads))

    # a file the browser gets fast: it stops at its first bytes while Larkspan takes over
    browser.open(d, base + "/case-fast.html")
    check_download(d, "fast.bin", files["fast/fast.bin"])
    wait_until(lambda: not [n for n in os.listdir(downloads) if n.startswith("fast")], 30,
               "the browser's own download to go: %r" % os.listdir(downloads))
    fetched = sum(int(r[6]) for r in browser_fetches(d, "/fast/fast.bin"))
    if VERBOSE:
        print("the browser fetched %d bytes of the handed-over file" % fetched, flush=True)
    if fetched > len(files["fast/fast.bin"]) // browser.fetch_share:
        raise Failure("the browser fetched %d bytes of the file it handed over" % fetched)

    # the name the browser chose is the file's name
    browser.open(d, base + "/case-attr.html")
    wait_status(d, "dlattr.zip", FINISHED, 60)
    path = os.path.join(d.downloads, "renamed-by-attr.zip")
    if record(d, "dlattr.zip")[1] != "renamed-by-attr.zip" or not os.path.isfile(path) or sha256_file(path) != sha256(files["dlattr.zip"]):
        raise Failure("the file named by the page is saved as %r: %r" % (record(d, "dlattr.zip"), os.listdir(d.downloads)))
    if [r for r in larkspan_requests(d, "dlattr.zip") if r[4] != browser_agent(d)]:
        raise Failure("Larkspan's requests are not sent as the browser: %r" % larkspan_requests(d, "dlattr.zip"))

    # the answer to a form stays with the browser
    browser.open(d, base + "/case-form.html")
    in_browser("form.bin")
    if [r for r in requests(d) if r[0] == "/form.bin" and r[5] == "GET"] or record(d, "form.bin"):
        raise Failure("Larkspan fetched the form's address: %r" % requests(d))

    # a link good for one fetch: Larkspan's is refused, the browser goes on with its own
    browser.open(d, base + "/case-once.html")
    in_browser("once.bin")

    # a link already in Larkspan's list: the browser downloads it itself, and says why
    browser.open(d, base + "/case-scoped.html")
    in_browser("scoped.bin")
    if browser.notices_on_the_desktop:
        wait_until(lambda: [n for n in d.notices() if "already has this link" in n["body"]], 20,
                   "the browser's notice: %r" % d.notices())


def held_fetch_case(d, browser, downloads, held):
    """While Larkspan is asked (its server answering it only once the browser has stopped taking
    bytes or has all of them), the browser takes no more than the first bytes of the file."""
    browser.open(d, held.url)
    check_download(d, "held.bin", held.data)
    wait_until(lambda: not [n for n in os.listdir(downloads) if n.startswith("held")], 30,
               "the browser's own download to go: %r" % os.listdir(downloads))
    if VERBOSE:
        print("the browser took %d bytes of the file held while Larkspan was asked" % held.browser_bytes, flush=True)
    if held.browser_bytes > len(held.data) // browser.fetch_share:
        raise Failure("the browser took %d bytes of the file it handed over" % held.browser_bytes)


def firefox_cases(d, browser, base, downloads, files):
    """Firefox: two downloads at once both go to Larkspan; files a page made itself (blob:, data:),
    a private window's download and every download while the helper is missing stay with it."""
    def in_browser(name, data):
        path = os.path.join(downloads, name)
        wait_until(lambda: os.path.isfile(path) and sha256_file(path) == sha256(data)
                   and not [n for n in os.listdir(downloads) if n.endswith(".part")], 120,
                   "the browser's own download of %s: %r" % (name, os.listdir(downloads)))

    def not_in_larkspan(name):
        if record(d, name) or larkspan_requests(d, name):
            raise Failure("Larkspan took %s: %r" % (name, d.transfers()))

    browser.open(d, base + "/case-two.html")
    for name in ("twin-a.bin", "twin-b.bin"):
        check_download(d, name, files[name])
    wait_until(lambda: not [n for n in os.listdir(downloads) if n.startswith("twin")], 30,
               "the browser's own downloads to go: %r" % os.listdir(downloads))

    browser.open(d, base + "/case-made.html")
    for name in ("made.zip", "inline.zip"):
        in_browser(name, bytes(MADE_BYTES))
        not_in_larkspan(name)

    remote = browser.remote
    main = remote.call("WebDriver:GetWindowHandle")["value"]
    private = remote.call("WebDriver:NewWindow", {"type": "window", "private": True})["handle"]
    remote.call("WebDriver:SwitchToWindow", {"handle": private, "focus": True})
    browser.open(d, base + "/case-private.html")
    in_browser("private.bin", files["private.bin"])
    not_in_larkspan("private.bin")
    remote.call("WebDriver:CloseWindow")
    remote.call("WebDriver:SwitchToWindow", {"handle": main, "focus": True})

    manifest = browser.manifest(d)
    os.rename(manifest, manifest + ".away")
    try:
        browser.open(d, base + "/nohelper.bin")
        in_browser("nohelper.bin", files["nohelper.bin"])
        not_in_larkspan("nohelper.bin")
    finally:
        os.rename(manifest + ".away", manifest)


def scenario_chromium_extension(d):
    browser_extension_scenario(d, ChromiumUnderTest())


def scenario_firefox_extension(d):
    browser_extension_scenario(d, FirefoxUnderTest())


class Marionette:
    """Firefox's remote protocol, as much as the scenario needs: each message is its length, ":"
    and a JSON array."""

    def __init__(self, port, timeout=60):
        self.sock = wait_until(lambda: self._connect(port), timeout, "Firefox's remote protocol")
        self.sock.settimeout(60)
        self.data = b""
        self.serial = 0
        self._message()  # its greeting

    @staticmethod
    def _connect(port):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            return None

    def _message(self):
        while b":" not in self.data:
            self._more()
        length, _, rest = self.data.partition(b":")
        self.data = rest
        while len(self.data) < int(length):
            self._more()
        body, self.data = self.data[:int(length)], self.data[int(length):]
        return json.loads(body)

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Failure("Firefox closed its remote protocol")
        self.data += chunk

    def call(self, command, parameters=None):
        self.serial += 1
        body = json.dumps([0, self.serial, command, parameters or {}]).encode()
        self.sock.sendall(b"%d:%s" % (len(body), body))
        while True:
            m = self._message()
            if m[0] == 1 and m[1] == self.serial:
                if m[2]:
                    raise Failure("Firefox refused %s: %r" % (command, m[2]))
                return m[3]

    def browser_downloads(self):
        """The downloads Firefox keeps in its list: [(target path, state)]."""
        self.call("Marionette:SetContext", {"value": "chrome"})
        try:
            return self.call("WebDriver:ExecuteAsyncScript", {"script": """
                const done = arguments[arguments.length - 1];
                const { Downloads } = ChromeUtils.importESModule("resource://gre/modules/Downloads.sys.mjs");
                Downloads.getList(Downloads.ALL).then((list) => list.getAll()).then((all) =>
                    done(all.map((d) => [d.target.path, d.succeeded ? "complete" : d.stopped ? "stopped" : "running"])));
                """, "args": []})["value"]
        finally:
            self.call("Marionette:SetContext", {"value": "content"})


def firefox_profile(d, downloads, port):
    """A fresh Firefox profile that saves downloads to a folder of its own without asking, listens
    for the remote protocol on port, and calls no service of its own."""
    profile = os.path.join(d.root, "firefox-profile")
    os.makedirs(profile)
    prefs = {
        "marionette.port": port, "browser.download.dir": downloads, "browser.download.folderList": 2,
        "browser.download.useDownloadDir": True, "browser.download.always_ask_before_handling_new_types": False,
        "browser.download.alwaysOpenPanel": False, "browser.download.start_downloads_in_tmp_dir": False,
        "browser.shell.checkDefaultBrowser": False, "browser.aboutwelcome.enabled": False,
        "browser.startup.homepage_override.mstone": "ignore", "browser.startup.page": 0, "startup.homepage_welcome_url": "",
        "datareporting.policy.dataSubmissionEnabled": False, "toolkit.telemetry.reportingpolicy.firstRun": False,
        "app.update.enabled": False, "app.update.auto": False, "browser.safebrowsing.downloads.enabled": False,
        "browser.safebrowsing.malware.enabled": False, "browser.safebrowsing.phishing.enabled": False,
        "network.captive-portal-service.enabled": False, "network.connectivity-service.enabled": False,
        "extensions.getAddons.cache.enabled": False, "extensions.update.enabled": False,
        "browser.newtabpage.enabled": False, "browser.tabs.warnOnClose": False, "browser.warnOnQuit": False,
        "media.gmp-manager.updateEnabled": False, "browser.region.network.url": "", "network.proxy.type": 0,
        "browser.sessionstore.resume_from_crash": False, "browser.translations.enable": False,
        "devtools.console.stdout.chrome": True, "devtools.console.stdout.content": True,
    }
    with open(os.path.join(profile, "user.js"), "w") as f:
        for k, v in prefs.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v)))
    return profile


# ---- the window that stays, the tray, failures that say why, the list's keys, root

FAILED_RED = (0xc0, 0x39, 0x2b)  # the "Failed" words of a failed item's status line
SELECTED = (0xd6, 0xe6, 0xfb)    # a selected item's background
ITEM_ROW = (0xfd, 0xfd, 0xfd)    # an item's background, white or every other one a shade darker


def main_window_gone(d, main, app):
    """The main window is off the screen while the program runs on."""
    wait_until(lambda: main not in d.windows("^Larkspan$"), 20, "the main window to go")
    if app.poll() is not None:
        raise Failure("closing the main window ended the program (%d)" % app.returncode)


def list_drawn(d, main):
    """The page shows an item: its white row in the list beside the side bar."""
    x, y, w, h = d.geometry(main)
    return d.screenshot().count((255, 255, 255), (x + 80, y + 80, w - 90, h - 120), 0) > 20000


def main_window_back(d, what):
    main = wait_until(lambda: d.windows("^Larkspan$"), 30, "the main window back after " + what)[0]
    wait_until(lambda: d.geometry(main)[2] > 300, 10, "the main window at its size")
    return main


def scenario_window_comes_back(d):
    """Closing the main window only hides it: `larkspan`, a link from xdg-open and a click on the
    tray icon each bring it back, and it still shows the list."""
    data = payload(50 * 1024 + 1, "back")
    base = d.serve({"back.bin": data})
    d.run([os.path.join(SOURCE_DIR, "scripts", "install-desktop-entry.sh"), d.program], check=True, timeout=60)
    main = d.confirm_first_run()
    app = d.apps[0]
    d.key(main, "ctrl+w")
    main_window_gone(d, main, app)
    d.hand_over()
    main = main_window_back(d, "`larkspan`")
    d.key(main, "alt+F4")  # the window manager's close, as the title bar's button
    main_window_gone(d, main, app)
    d.run(["xdg-open", "larkspan://open/?url=" + urllib.parse.quote(base + "/back.bin", safe="")], timeout=60)
    main = main_window_back(d, "xdg-open")
    start_offered_link(d)  # a link to this machine waits for the user's Start
    check_download(d, "back.bin", data)
    wait_until(lambda: list_drawn(d, main), 30, "the finished item in the window")
    d.key(main, "ctrl+w")
    main_window_gone(d, main, app)
    d.click(*d.tray_icon())
    main = main_window_back(d, "a click on the tray icon")
    wait_until(lambda: list_drawn(d, main), 30, "the list in the window brought back")
    d.screenshot("back")


def tray_menu(d, button=3):
    """Clicks the tray icon once with a button; answers the menu that opens."""
    before = set(menus(d))
    d.click(*d.tray_icon(), button=button)
    return wait_until(lambda: [m for m in menus(d) if m not in before], 10, "the tray icon's menu")[0]


def scenario_tray_menu(d):
    """The tray icon's menu opens on each right click, one soon after the last as well, and its
    items act; a left click shows the window."""
    main = d.confirm_first_run()
    app = d.apps[0]
    d.key(main, "ctrl+w")
    main_window_gone(d, main, app)
    d.click(*d.tray_icon())
    main = main_window_back(d, "a left click on the tray icon")
    menu = tray_menu(d)
    d.screenshot("tray-menu")
    x, y, w, h = d.geometry(menu)
    if h < 40:
        raise Failure("the tray menu is empty: %r" % ((x, y, w, h),))
    d.run(["xdotool", "key", "Escape"], check=True)
    wait_until(lambda: menu not in menus(d), 10, "the tray menu to close")
    # a right press again at once, on the same spot and often within the double-click time, opens it again
    menu = tray_menu(d)
    d.run(["xdotool", "key", "Escape"], check=True)
    wait_until(lambda: menu not in menus(d), 10, "the tray menu to close again")
    # the first item brings the window back, Preferences and Quit are the last two
    d.key(main, "ctrl+w")
    main_window_gone(d, main, app)
    menu = tray_menu(d)
    d.run(["xdotool", "key", "Down", "Return"], check=True)
    main = main_window_back(d, "the tray menu's first item")
    menu = tray_menu(d)
    d.run(["xdotool", "key", "Up", "Up", "Return"], check=True)
    wait_until(lambda: d.windows("^General$"), 20, "the Preferences from the tray menu")
    menu = tray_menu(d)
    d.run(["xdotool", "key", "Up", "Return"], check=True)
    try:
        rc = app.wait(30)
    except subprocess.TimeoutExpired:
        raise Failure("the tray menu's Quit did not quit")
    if rc != 0:
        raise Failure("the program ended with %d" % rc)


def red_extent(d, main):
    """How wide the red words of the list's status lines are, in pixels (0 for none)."""
    x, y, w, h = d.geometry(main)
    img = d.screenshot()
    xs = [px for py in range(y + 60, y + h - 30, 2) for px in range(x + 70, x + w)
          if img.count(FAILED_RED, (px, py, 1, 1), 30)]
    return max(xs) - min(xs) if xs else 0


def held_404_server(d):
    """A web server on 127.0.0.1 that answers every request 404, each once the scenario sets
    answer; asked is set at the first request. Answers (base URL, asked, answer)."""
    import http.server, threading
    asked, answer = threading.Event(), threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.set()
            answer.wait(60)
            self.send_error(404)

        do_HEAD = do_GET

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    d.servers = getattr(d, "servers", []) + [server]
    return "http://127.0.0.1:%d" % server.server_address[1], asked, answer


def scenario_failed_download_cause(d):
    """A download the server answers 404 fails while the window is away: the notice says why,
    a click on it brings the window, and the failed item says the same."""
    base, asked, answer = held_404_server(d)
    main = d.confirm_first_run()
    app = d.apps[0]
    # the server holds its answer until the window is closed
    d.hand_over(base + "/gone.bin")
    wait_until(asked.is_set, 30, "the transfer's request")
    main = d.window("^Larkspan$")
    d.key(main, "ctrl+w")
    main_window_gone(d, main, app)
    answer.set()
    wait_until(lambda: (record(d, "gone.bin") or (0, 0, 0))[2] >= 1000, 60, "the transfer to fail")
    notice = wait_until(lambda: [n for n in d.notices() if "gone.bin" in n["body"]], 30, "the failure's notice")[0]
    if "The server answered 404." not in notice["body"]:
        raise Failure("the notice does not say why: %r" % notice)
    d.click_notice(notice)
    main = main_window_back(d, "a click on the notice")
    # "Failed" alone is some 35 pixels of red; its cause follows it
    wait_until(lambda: red_extent(d, main) > 120, 20, "the cause after \"Failed\" on the item's status line")
    d.screenshot("failed")


def row_bands(d, main, colour, margin=False):
    """The item rows of the list that show a colour (ITEM_ROW, or the selection's), as screen
    (top, bottom) pairs from the top. Read across the middle, or down the list's left margin,
    where no progress bar or text parts a row."""
    x, y, w, h = d.geometry(main)
    img = d.screenshot()
    left, width = (x + 67, 8) if margin else (x + w // 2, 40)
    bands, top = [], None
    for r in range(y + 60, y + h - 30):
        hit = img.count(colour, (left, r, width, 1), 3) >= width - 2
        if hit and top is None:
            top = r
        elif not hit and top is not None:
            bands.append((top, r))
            top = None
    return bands


def item_rows(d, main, colour):
    return len(row_bands(d, main, colour))


def selected_rows(d, main):
    return item_rows(d, main, SELECTED)


def list_rows(d, main):
    """The item rows on the screen from the top, each (top, bottom, selected)."""
    return sorted([(t, b, False) for t, b in row_bands(d, main, ITEM_ROW, True)] +
                  [(t, b, True) for t, b in row_bands(d, main, SELECTED, True)])


def scenario_list_keys(d):
    """The list from the keyboard: Ctrl+A selects every item, Return opens a finished file, F2
    renames, Delete asks about an active transfer and removes it; Escape closes the
    new-transfer window."""
    opened = stand_in_browsers(d, ["xdg-open"])
    files = {"one.bin": payload(30 * 1024, "one"), "two.bin": payload(40 * 1024, "two")}
    slow = payload(20 * 1024 * 1024, "slow")
    base = d.serve(dict(files, **{"slow.bin": slow}), limit_rate="200k")
    main = d.confirm_first_run()
    d.hand_over(base + "/one.bin")
    check_download(d, "one.bin", files["one.bin"])
    d.hand_over(base + "/two.bin")
    check_download(d, "two.bin", files["two.bin"])
    d.activate(main)
    x, y, w, h = d.geometry(main)
    wait_until(lambda: item_rows(d, main, ITEM_ROW) == 2, 30, "both items on the screen")
    # Ctrl+A, then Down leaves the first selected (the newest, at the top), the next Down the one after
    d.key(main, "ctrl+a")
    wait_until(lambda: selected_rows(d, main) == 2, 10, "both items selected")
    d.key(main, "Down")
    wait_until(lambda: selected_rows(d, main) == 1, 10, "one item selected")
    d.key(main, "shift+Down")
    wait_until(lambda: selected_rows(d, main) == 2, 10, "the selection stretched by Shift+Down")
    d.key(main, "Up")
    wait_until(lambda: selected_rows(d, main) == 1, 10, "the first item alone selected again")
    d.key(main, "Return")
    wait_until(lambda: os.path.exists(opened) and os.path.join(d.downloads, "two.bin") in open(opened).read(), 20,
               "two.bin opened by Return")
    d.key(main, "Down", "Return")
    wait_until(lambda: os.path.join(d.downloads, "one.bin") in open(opened).read(), 20, "one.bin opened by Return")
    # a double-click opens a finished file too
    os.remove(opened)
    # the row aimed at is the one on the screen: the selection drawn where the keys put it
    wait_until(lambda: [r[2] for r in list_rows(d, main)] == [False, True], 20, "the second item alone selected")
    top, bottom = row_bands(d, main, ITEM_ROW)[0]
    d.run(["xdotool", "mousemove", str(x + w - 200), str((top + bottom) // 2), "click", "--repeat", "2", "1"], check=True)
    wait_until(lambda: os.path.exists(opened) and os.path.join(d.downloads, "two.bin") in open(opened).read(), 20,
               "two.bin opened by a double-click")
    d.key(main, "Down")
    # F2 renames the selected one
    d.key(main, "F2")
    d.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], check=True)
    d.run(["xdotool", "type", "--delay", "20", "renamed.bin"], check=True)
    d.run(["xdotool", "key", "Return"], check=True)
    wait_until(lambda: any(r[1] == "renamed.bin" and r[0].endswith("/one.bin") for r in d.transfers()), 20,
               "the record renamed by F2 (store: %r)" % d.transfers())
    wait_until(lambda: os.path.isfile(os.path.join(d.downloads, "renamed.bin")), 20, "the file renamed on disk")
    # Delete on an active transfer asks first; Yes removes it
    d.hand_over(base + "/slow.bin")
    wait_status(d, "slow.bin", ACTIVE, 60)
    d.activate(main)
    # as a person would, with the pointer off the list and the new item seen before the keys
    d.run(["xdotool", "mousemove", str(x + 10), str(y + h // 2)], check=True)
    wait_until(lambda: len(list_rows(d, main)) == 3, 20, "the new item on the screen")
    d.key(main, "Up", "Up", "Up")  # the newest, at the top
    wait_until(lambda: [r[2] for r in list_rows(d, main)] == [True, False, False], 20, "the newest item alone selected")
    d.key(main, "Delete")
    question = wait_until(lambda: [q for q in d.windows("^Larkspan$") if q != main], 20, "the removal question")[0]
    d.screenshot("question")
    d.key(question, "Tab", "space")  # from Cancel, the default, to Yes
    wait_until(lambda: question not in d.windows("^Larkspan$"), 20, "the question to close")
    wait_until(lambda: record(d, "slow.bin") is None, 20, "the active transfer removed")
    if record(d, "two.bin") is None:
        raise Failure("Delete removed more than the selected transfer")
    # Escape closes the new-transfer window
    d.key(main, "ctrl+n")
    new = d.window("^New Transfer$")
    d.key(new, "Escape")
    wait_until(lambda: not d.windows("^New Transfer$"), 20, "the new-transfer window to close on Escape")


def scenario_console_keeps_to_the_programs_own_lines(d):
    """On a desktop without a sound card, a start and a finished download (its sound) leave the
    program's own lines on the console, without the web engine's set-up report or ALSA's errors;
    LARKSPAN_DEBUG=1 lets the libraries speak again."""
    data = payload(64 * 1024, "quiet")
    base = d.serve({"quiet.bin": data})
    main = d.confirm_first_run()
    wait_until(lambda: in_window(d, main, SIDE_BAR) > 5000, 30, "the main window drawn")
    d.hand_over(base + "/quiet.bin")
    check_download(d, "quiet.bin", data)
    # the finish's sound is among the reactions the quit lets run to their end
    app = d.apps[0]
    quit_with_keys(d, main, app)
    text = d.console()
    own = [l for l in text.splitlines() if l.startswith("larkspan[")]
    if not any("tasks.sqlite" in l for l in own):
        raise Failure("the program's own lines are gone:\n" + text)
    noise = [l for l in text.splitlines() if l.startswith(("ALSA lib", "GL Type", "Init Parameters", "  *  "))
             or ":ERROR:" in l or l.startswith("qt.webenginecontext")]
    if noise:
        raise Failure("the libraries' chatter is on the console: %r" % sorted(set(l[:40] for l in noise)))
    d.env["LARKSPAN_DEBUG"] = "1"
    app = d.larkspan()
    main = d.window("^Larkspan$")
    wait_until(lambda: "GL Type" in d.console(), 30, "the web engine's report with LARKSPAN_DEBUG=1")
    quit_with_keys(d, main, app)


def scenario_what_you_can_find_and_read(d):
    """The speed limits from the Transfer menu; the program's own icon in the title bar; the new
    transfer window's first-run hints one at a time; the System pane's lines whole in their boxes."""
    main = d.confirm_first_run()
    x, y, w, h = d.geometry(main)
    wait_until(lambda: in_window(d, main, SIDE_BAR) > 5000, 30, "the main window drawn")

    # the title bar's icon (left of the title, drawn by the window manager) is the program's
    # blue disc with its white arrow, not the generic window picture (blue strip, grey body)
    def own_icon():
        img = d.screenshot()
        disc = arrow = 0
        for yy in range(max(0, y - 21), y):
            for xx in range(x, x + 24):
                i = (yy * img.width + xx) * 3
                r, g, b = img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]
                disc += 55 <= r <= 115 and 95 <= g <= 155 and 170 <= b <= 225
                arrow += min(r, g, b) >= 230
        return disc >= 30 and arrow >= 8
    wait_until(own_icon, 20, "the program's icon in the title bar")

    # Transfer, Speed Limit... opens the popover of the bottom bar's gauge
    d.key(main, "alt+f")
    wait_until(lambda: menus(d), 10, "the File menu")
    d.run(["xdotool", "key", "--delay", "60", "Right", "Right"], check=True)  # past Edit to Transfer
    before = set(menus(d))
    d.run(["xdotool", "key", "--delay", "60", "End", "Return"], check=True)
    popover = wait_until(lambda: [m for m in menus(d) if m not in before], 20, "the speed-limit popover from the menu")[0]
    on_the_window(d, main, d.geometry(popover), "the speed-limit popover")
    d.run(["xdotool", "key", "Escape"], check=True)
    wait_until(lambda: popover not in menus(d), 20, "the popover to close")

    # the first New Transfer shows its two hints one after the other
    before = set(menus(d))
    d.key(main, "ctrl+n")
    new = d.window("^New Transfer$")
    hints = wait_until(lambda: [m for m in menus(d) if m not in before], 20, "the first hint")
    d.screenshot("hints")
    if len(hints) != 1:
        raise Failure("%d hints at once" % len(hints))
    hx, hy, hw, hh = d.geometry(hints[0])
    d.click(hx + hw // 2, hy + hh // 2)  # closes it; the next one comes
    wait_until(lambda: [m for m in menus(d) if m not in before and m != hints[0]], 20, "the second hint")
    d.key(new, "Escape")
    wait_until(lambda: not d.windows("^New Transfer$"), 20, "the window to close")

    # the System pane's status lines are whole
    system = preferences_pane(d, "System")
    want = ("opens the extension", "etc.)", "eD2k links")
    text = wait_until(lambda: (lambda t: all(p in t for p in want) and t)(screen_text(d, system)), 30,
                      "the System pane's lines whole (%r)" % (want,))


def screen_text(d, win):
    """The words a window shows on the screen, read from a screenshot by OCR (tesseract), on one
    line."""
    if not shutil.which("tesseract"):
        raise Skipped("no OCR program (tesseract-ocr) to read the screen")
    x, y, w, h = d.geometry(win)
    picture = os.path.join(d.root, "ocr-%d.png" % win)
    d.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-resize", "300%",
           "-colorspace", "Gray", picture], timeout=30, check=True)
    try:
        # one thread: the reader's own threads wait on each other for seconds when the machine is
        # busy, and a reading alone takes under a second
        words = d.run(["env", "OMP_THREAD_LIMIT=1", "tesseract", picture, "-", "--psm", "6"], timeout=60)
    except subprocess.TimeoutExpired:
        return ""  # a reading that took too long is no reading; the caller's wait decides
    return " ".join(words.decode(errors="replace").split())


def scenario_texts_say_what_this_desktop_has(d):
    """The welcome window and the question of remote download speak of the shared folder and
    offer no browser plug-in; the Remote pane names no setting key; the question about removing
    an active transfer says that its partial file goes. Read on the screen."""
    data = payload(30 * 1024 * 1024, "texts")
    base = d.serve({"texts.bin": data}, limit_rate="40k")
    d.larkspan()
    welcome = d.window("^Welcome to Larkspan$")
    text = wait_until(lambda: (lambda t: "Welcome" in t and t)(screen_text(d, welcome)), 30, "the welcome window's words")
    if "folder" not in text:
        raise Failure("the welcome window says nothing of the shared folder: %r" % text)
    if "plug-in" in text.lower() or "plugin" in text.lower():
        raise Failure("the welcome window offers a browser plug-in: %r" % text)
    d.key(welcome, "Return")
    main = d.window("^Larkspan$")
    wait_until(lambda: not d.windows("^Welcome to Larkspan$"), 20, "the first-run window to close")
    wait_until(lambda: in_window(d, main, SIDE_BAR) > 5000, 30, "the main window drawn")

    # File, Choose Download Host... without a shared folder or an account asks to connect
    before = set(d.windows("^Larkspan$"))
    d.key(main, "alt+f")
    menu = wait_until(lambda: menus(d), 10, "the File menu")[0]
    d.run(["xdotool", "key", "--delay", "60", "End", "Up", "Up", "Up", "Return"], check=True)
    question = wait_until(lambda: [q for q in d.windows("^Larkspan$") if q not in before], 20, "the connect question")[0]
    text = wait_until(lambda: (lambda t: "connected" in t and t)(screen_text(d, question)), 30, "the connect question's words")
    if "shared" not in text or "folder" not in text:
        raise Failure("the connect question says nothing of the shared folder: %r" % text)
    d.key(question, "Escape")
    wait_until(lambda: question not in d.windows("^Larkspan$"), 20, "the question to close")

    # the Remote pane names no setting
    remote = open_remote_pane(d)
    text = wait_until(lambda: (lambda t: "Shared" in t and t)(screen_text(d, remote)), 30, "the Remote pane's words")
    if "CloudAppKey" in text.replace(" ", ""):
        raise Failure("the Remote pane shows a setting key: %r" % text)
    d.key(remote, "ctrl+w")
    wait_until(lambda: not d.windows("^Remote$"), 20, "the Preferences to close")

    # removing an active transfer: its partial file is deleted, and the question says so
    d.hand_over(base + "/texts.bin")
    wait_status(d, "texts.bin", ACTIVE, 60)
    row = wait_until(lambda: metre_row(d, main), 30, "the item on the screen")
    x, y, w, h = d.geometry(main)
    d.click(x + w // 2, row)
    wait_until(lambda: len(row_bands(d, main, SELECTED, True)) == 1, 10, "the row selected")
    before = set(d.windows("^Larkspan$"))
    d.key(main, "Delete")
    question = wait_until(lambda: [q for q in d.windows("^Larkspan$") if q not in before], 20, "the removal question")[0]
    text = wait_until(lambda: (lambda t: "active" in t and t)(screen_text(d, question)), 30, "the removal question's words")
    if "deleted" not in text:
        raise Failure("the removal question does not say the partial file is deleted: %r" % text)
    d.key(question, "Tab", "space")  # Yes
    wait_until(lambda: record(d, "texts.bin") is None, 20, "the transfer removed")
    wait_until(lambda: not [f for f in os.listdir(d.downloads) if f.startswith("texts.bin")], 20,
               "the partial file deleted, as the question said (left: %r)" % os.listdir(d.downloads))


def luminance(c):
    def lin(v):
        v /= 255.0
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (lin(v) for v in c)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def text_contrast(img, rect):
    """The contrast ratio of a band's text on its ground: the ground is the band's commonest
    colour, the text the colour (of a few pixels at least) that stands out from it most."""
    x0, y0, w, h = rect
    counts = {}
    for y in range(max(0, y0), min(img.height, y0 + h)):
        row = img.pixels[(y * img.width + x0) * 3:(y * img.width + x0 + w) * 3]
        for i in range(0, len(row), 3):
            c = (row[i], row[i + 1], row[i + 2])
            counts[c] = counts.get(c, 0) + 1
    ground = max(counts, key=counts.get)
    lg = luminance(ground)

    def ratio(c):
        a, b = sorted((lg, luminance(c)))
        return (b + 0.05) / (a + 0.05)
    return max((ratio(c) for c, n in counts.items() if n >= 3), default=1.0), ground


def scenario_dark_and_light_desktop_themes(d):
    """Under a light and under a dark GTK theme the main window's menu bar and the Preferences'
    pane buttons are readable: their text stands out from its ground (a contrast of 4.5 at
    least), as does the list page's filter and side bar."""
    if not os.path.exists("/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so"):
        raise Skipped("no GTK platform theme for Qt (qt6-gtk-platformtheme)")
    d.env["QT_QPA_PLATFORMTHEME"] = "gtk3"
    first = True
    for theme in ("Adwaita:dark", "Adwaita"):
        d.env["GTK_THEME"] = theme
        if first:
            main = d.confirm_first_run()
            app = d.apps[-1]
            first = False
        else:
            app = d.larkspan()
            main = d.window("^Larkspan$")
        x, y, w, h = d.geometry(main)
        wait_until(lambda: in_window(d, main, SIDE_BAR) > 5000, 30, "the main window drawn")
        shot = d.screenshot("main-" + theme.replace(":", "-"))
        menu, ground = text_contrast(shot, (x, y, min(w, 400), 22))
        if menu < 4.5:
            raise Failure("%s: the menu bar's text stands out by %.1f only from %r" % (theme, menu, ground))
        d.larkspan("--preferences")
        prefs = d.window("^General$", 30)
        px, py, pw, ph = d.geometry(prefs)
        d.activate(prefs)
        wait_until(lambda: d.screenshot().count((0, 0, 0), (px, py, pw, ph), 0) < pw * ph // 2, 20, "the Preferences drawn")
        shot = d.screenshot("prefs-" + theme.replace(":", "-"))
        pane, ground = text_contrast(shot, (px, py, pw, 60))
        if pane < 4.5:
            raise Failure("%s: the Preferences' pane buttons stand out by %.1f only from %r" % (theme, pane, ground))
        body, ground = text_contrast(shot, (px, py + 60, pw, ph - 60))
        if body < 4.5:
            raise Failure("%s: the Preferences' pane stands out by %.1f only from %r" % (theme, body, ground))
        d.key(prefs, "ctrl+w")
        wait_until(lambda: not d.windows("^General$"), 20, "the Preferences to close")
        quit_with_keys(d, main, app)


START_BLUE = (0x2f, 0x86, 0xeb)  # the enabled Start button, and the ring around a focused switch
START_RING = (0x0b, 0x3d, 0x7a)  # the ring around the focused Start button


def scenario_new_transfer_from_the_keyboard(d):
    """New Transfer by the keyboard alone: Ctrl+N, the link typed at once into the field, Tab
    through the controls with the focus drawn, Return starts; again with Ctrl+Return in the field."""
    files = {"keys-one.bin": payload(64 * 1024, "keys-one"), "keys-two.bin": payload(80 * 1024, "keys-two")}
    base = d.serve(files)
    main = d.confirm_first_run()

    def typed(*keys):
        # as a person types: to whatever window has the focus now
        d.run(["xdotool", "key", "--clearmodifiers", "--delay", "30"] + list(keys), check=True)

    def blue(win, colour):
        return d.screenshot().count(colour, d.geometry(win), 3)

    d.key(main, "ctrl+n")
    new = d.window("^New Transfer$")
    wait_until(lambda: d.run(["xdotool", "getactivewindow"]).strip() == str(new).encode(), 20,
               "the new-transfer window to have the focus")
    d.run(["xdotool", "type", "--delay", "20", base + "/keys-one.bin"], check=True)
    idle = wait_until(lambda: blue(new, START_BLUE), 20, "Start enabled by the typed link")
    typed("Tab")  # to the first switch, its ring drawn
    wait_until(lambda: blue(new, START_BLUE) > idle + 40, 10, "the focus drawn on the first switch")
    typed("Tab", "Tab")  # past the clipboard switch to Start
    wait_until(lambda: blue(new, START_RING) > 40, 10, "the focus drawn on Start")
    d.screenshot("start-focused")
    typed("Return")
    wait_until(lambda: not d.windows("^New Transfer$"), 20, "the window to close on Return")
    check_download(d, "keys-one.bin", files["keys-one.bin"])
    if record(d, "keys-one.bin")[0] != base + "/keys-one.bin":
        raise Failure("the link was taken as %r" % (record(d, "keys-one.bin")[0],))

    d.key(main, "ctrl+n")
    new = d.window("^New Transfer$")
    wait_until(lambda: d.run(["xdotool", "getactivewindow"]).strip() == str(new).encode(), 20,
               "the new-transfer window to have the focus again")
    d.run(["xdotool", "type", "--delay", "20", base + "/keys-two.bin"], check=True)
    wait_until(lambda: blue(new, START_BLUE), 20, "Start enabled by the second link")
    typed("ctrl+Return")
    wait_until(lambda: not d.windows("^New Transfer$"), 20, "the window to close on Ctrl+Return")
    check_download(d, "keys-two.bin", files["keys-two.bin"])


REFUSAL = (0xfd, 0xec, 0xc8)  # the background of the rename field's reason


def scenario_rename_slip_keeps_the_name(d):
    """The slip of a person's hands: the removal question cancelled, a click on the still selected
    row's name opens its rename field with the stem selected, the Delete key meant for the removal
    erases the stem and Return commits ".bin". The field stays with the old name and says why;
    neither the record nor the file on disk is renamed."""
    page = PageInspector(d)
    main, row, _ = one_running_item(d, "slip.bin", 30 * 1024 * 1024)
    x, y, w, h = d.geometry(main)
    d.click(x + w // 2, row)  # selects the row
    wait_until(lambda: len(row_bands(d, main, SELECTED, True)) == 1, 10, "the row selected")
    d.key(main, "Delete")
    question = wait_until(lambda: [q for q in d.windows("^Larkspan$") if q != main], 20, "the removal question")[0]
    d.key(question, "Escape")  # Cancel
    wait_until(lambda: question not in d.windows("^Larkspan$"), 20, "the question to close")
    # the name's place on the screen: the page's rectangles moved by where the row is drawn
    rects = page.evaluate("larkspan.html", "(function(){var li=document.querySelector('li.transfer.selected');"
                                           "var n=li.querySelector('.display-name').getBoundingClientRect(),"
                                           "r=li.getBoundingClientRect(); return [r.left, r.top, n.left, n.top, n.height];})()")
    top = row_bands(d, main, SELECTED, True)[0][0]
    left = next(c for c in range(x, x + w) if d.screenshot().count(SELECTED, (c, top + 2, 1, 1), 3))
    d.click(int(left - rects[0] + rects[2] + 8), int(top - rects[1] + rects[3] + rects[4] / 2))
    picked = wait_until(lambda: page.evaluate("larkspan.html", "(function(){var t=document.querySelector('textarea');"
                                                               "return t && t.value.substring(t.selectionStart, t.selectionEnd);})()"),
                        10, "the rename field with the stem selected")
    if picked != "slip":
        raise Failure("the rename field selected %r" % picked)
    d.run(["xdotool", "key", "--clearmodifiers", "Delete", "Return"], check=True)
    why = wait_until(lambda: page.evaluate("larkspan.html", "(function(){var n=document.querySelector('.rename-refusal');"
                                                            "return n && n.textContent;})()"), 20, "the field's reason")
    if "before its extension" not in why:
        raise Failure("the field says %r" % why)
    wait_until(lambda: in_window(d, main, REFUSAL, 3) > 200, 10, "the reason on the screen")
    d.screenshot("refused")
    kept = page.evaluate("larkspan.html", "document.querySelector('textarea').value")
    if kept != "slip.bin":
        raise Failure("the field holds %r, not the old name" % kept)
    if record(d, "slip.bin")[1] != "slip.bin":
        raise Failure("the record was renamed: %r" % (record(d, "slip.bin"),))
    if [f for f in os.listdir(d.downloads) if not f.startswith("slip.bin")]:
        raise Failure("a file was renamed on disk: %r" % os.listdir(d.downloads))
    # Escape leaves the name as it was
    d.run(["xdotool", "key", "--clearmodifiers", "Escape"], check=True)
    wait_until(lambda: page.evaluate("larkspan.html", "document.querySelectorAll('textarea, .rename-refusal').length") == 0,
               10, "the field to close")
    if record(d, "slip.bin")[1] != "slip.bin" or [f for f in os.listdir(d.downloads) if not f.startswith("slip.bin")]:
        raise Failure("renamed after all: %r %r" % (record(d, "slip.bin"), os.listdir(d.downloads)))


def scenario_rename_field_through_a_long_scroll(d):
    """A long list: F2 opens the first item's rename field and a new stem is typed; the wheel takes
    the list far down, past the rows drawn around the view, and back to the top. The field is there
    again, drawn where the item is, with what was typed and the keys still in it; Return renames
    the record to the typed name."""
    main = d.confirm_first_run()
    quit_with_keys(d, main, d.apps[0])
    n = 400
    db = sqlite3.connect(d.store)
    db.executemany("INSERT INTO Task (urlString, name, path, createdOn, finishOn, status, filesize, downloaded) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   [("http://127.0.0.1:9/far-%d.bin" % i, "far item %03d.bin" % i, d.downloads, 1000.0 + i, 0.0,
                     PAUSED, 1000000, 500000) for i in range(n)])
    db.commit()
    db.close()
    page = PageInspector(d)
    app = d.larkspan()
    main = d.window("^Larkspan$")
    wait_until(lambda: len(bar_rows(d, main)) > 20, 60, "the first items on the screen")
    x, y, w, h = d.geometry(main)
    d.activate(main)
    d.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2)], check=True)
    d.key(main, "Down")  # the newest, at the top
    wait_until(lambda: [r[2] for r in list_rows(d, main)][:1] == [True], 10, "the first item selected")
    d.key(main, "F2")
    field = "(function(){var t=document.querySelector('textarea'); if(!t) return null; var r=t.getBoundingClientRect();" \
            "var hit=document.elementFromPoint(r.left+r.width/2, r.top+r.height/2);" \
            "return {value: t.value, focused: document.activeElement===t, height: r.height, hit: hit===t};})()"
    wait_until(lambda: (page.evaluate("larkspan.html", field) or {}).get("focused"), 10, "the rename field")
    d.run(["xdotool", "type", "--delay", "20", "kept"], check=True)  # over the selected stem
    wait_until(lambda: (page.evaluate("larkspan.html", field) or {}).get("value") == "kept.bin", 10, "the typed stem")
    scroll = "document.getElementById('body').scrollTop"

    def wheel(button, done):
        d.run(["xdotool", "click", "--repeat", "10", "--delay", "15", button], check=True)
        return done(page.evaluate("larkspan.html", scroll) or 0)
    wait_until(lambda: wheel("5", lambda top: top > 150 * 58), 60, "the list scrolled far down")
    d.screenshot("far")
    if any(r[1] == "kept.bin" for r in d.transfers()):
        raise Failure("scrolling away renamed the record")
    wait_until(lambda: wheel("4", lambda top: top == 0), 60, "the list back at its top")
    state = wait_until(lambda: (lambda f: f if f and f["hit"] and f["height"] > 10 else None)(
        page.evaluate("larkspan.html", field)), 10, "the rename field drawn again where its item is")
    d.screenshot("back")
    if state["value"] != "kept.bin" or not state["focused"]:
        raise Failure("the field came back as %r" % state)
    d.run(["xdotool", "key", "Return"], check=True)
    wait_until(lambda: any(r[1] == "kept.bin" and r[0].endswith("/far-%d.bin" % (n - 1)) for r in d.transfers()), 20,
               "the record renamed to what was typed")
    wait_until(lambda: page.evaluate("larkspan.html", "document.querySelectorAll('textarea').length") == 0, 10,
               "the field closed")
    # F2 with the selected item scrolled far away brings it back to be renamed in sight
    wait_until(lambda: wheel("5", lambda top: top > 150 * 58), 60, "the list scrolled far down again")
    d.key(main, "F2")
    wait_until(lambda: (lambda f: f and f["focused"] and f["hit"] and f["value"] == "kept.bin")(
        page.evaluate("larkspan.html", field)), 10, "the field of the selected item in sight")
    d.run(["xdotool", "key", "Escape"], check=True)
    quit_with_keys(d, main, app)


def scenario_pause_resume_remove_from_the_keyboard(d):
    """A running transfer from the keyboard alone: Down selects it, Alt+T opens the Transfer menu
    on its first enabled command, Pause, Down and Up come back to it and Return pauses it; again,
    on Resume, and it runs on; Delete asks, and Tab and Space answer Yes: the record and the
    partial file are gone."""
    name = "keys-paused.bin"
    main, _, _ = one_running_item(d, name, 30 * 1024 * 1024)
    x, y, w, h = d.geometry(main)
    d.activate(main)
    d.run(["xdotool", "mousemove", str(x + 10), str(y + h // 2)], check=True)  # the pointer off the list
    d.key(main, "Down")
    wait_until(lambda: [r[2] for r in list_rows(d, main)] == [True], 10, "the item selected by Down")

    def from_transfer_menu(what):
        before = set(menus(d))
        d.key(main, "alt+t")
        menu = wait_until(lambda: [m for m in menus(d) if m not in before], 10, "the Transfer menu opened by Alt+T")[0]
        d.screenshot("menu-" + what)
        # the menu has the keyboard: Down and Up come back to its first enabled command
        d.run(["xdotool", "key", "Down", "Up", "Return"], check=True)
        wait_until(lambda: menu not in menus(d), 10, "the menu to close on Return")

    def bar(paused):
        # the filled part of the item's progress bar in the list (below the tool bar): grey while
        # paused, blue while running (a few grey pixels stay, at the edges of the status line's text)
        img, rect = d.screenshot(), (x + 70, y + 60, w - 74, h - 90)
        grey, blue = img.count(PAUSED_METRE, rect, 4), img.count(METRE, rect, 8)
        return grey > 100 and blue < 10 if paused else blue > 100 and grey < 60

    def downloaded():
        return record(d, name)[4]

    from_transfer_menu("pause")
    wait_status(d, name, PAUSED, 20)
    wait_until(lambda: bar(True), 20, "the item drawn paused")
    held = downloaded()
    if not [f for f in os.listdir(d.downloads) if f.startswith(name)]:
        raise Failure("no partial file while paused: %r" % os.listdir(d.downloads))

    from_transfer_menu("resume")
    wait_status(d, name, ACTIVE, 20)
    wait_until(lambda: bar(False), 20, "the item drawn running")
    wait_until(lambda: downloaded() > held, 30, "more downloaded after Resume than at the pause (%d)" % held)

    d.key(main, "Delete")
    question = wait_until(lambda: [q for q in d.windows("^Larkspan$") if q != main], 20, "the removal question")[0]
    d.key(question, "Tab", "space")  # from Cancel, the default, to Yes
    wait_until(lambda: question not in d.windows("^Larkspan$"), 20, "the question to close")
    wait_until(lambda: record(d, name) is None, 20, "the record removed")
    wait_until(lambda: not [f for f in os.listdir(d.downloads) if f.startswith(name)], 20, "the partial file deleted")
    wait_until(lambda: not list_rows(d, main), 20, "the item gone from the screen")


def scenario_root_start(d):
    """Started by root with the web engine's sandbox variable unset, the program says why the
    sandbox is off and reaches its main window; the first run is done only then."""
    if os.geteuid() != 0:
        raise Skipped("this scenario is about a program run by root")
    del d.env["QTWEBENGINE_DISABLE_SANDBOX"]
    app = d.larkspan()
    welcome = d.window("^Welcome to Larkspan$")
    d.key(welcome, "Return")
    main = d.window("^Larkspan$")
    wait_until(lambda: in_window(d, main, SIDE_BAR) > 5000, 30, "the main window drawn")
    if app.poll() is not None:
        raise Failure("the program ended with %d:\n%s" % (app.returncode, d.console()))
    lines = [l for l in d.console().splitlines() if "sandbox" in l and "root" in l]
    if len(lines) != 1:
        raise Failure("not one console line about the sandbox: %r" % lines)
    quit_with_keys(d, main, app)
    d.larkspan()
    d.window("^Larkspan$")
    if d.windows("^Welcome to Larkspan$"):
        raise Failure("the first-run window came back after the main window was up")


# ------------------------------------------------------------------ P2P off and on in Preferences

def setting(d, key):
    """A setting as the program's settings file holds it now, or None."""
    try:
        with open(os.path.join(d.env["XDG_CONFIG_HOME"], "Larkspan", "Larkspan.conf")) as f:
            for line in f.read().splitlines():
                k, _, v = line.partition("=")
                if k == key:
                    return v
    except OSError:
        pass
    return None


def preferences_pane(d, title):
    """Opens the Preferences and shows the pane of that title: its toolbar item is looked for from
    left to right (the window takes the name of the pane it shows)."""
    d.hand_over("--preferences")
    prefs = d.window("^General$")
    x, y, w, h = d.geometry(prefs)
    for px in range(24, w, 16):
        d.activate(prefs)
        d.run(["xdotool", "mousemove", "--window", str(prefs), str(px), "25", "click", "1"], check=True)
        try:
            wait_until(lambda: d.windows("^%s$" % title), 1.5, "the %s pane" % title)
            return prefs
        except Failure:
            continue
    raise Failure("no toolbar item shows the %s pane" % title)


def core_pids(log):
    return [int(l.split()[1]) for l in core_log(log) if l.startswith("START ")]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def scenario_p2p_switch_in_preferences(d):
    """P2P off in the Preferences stops the core and pauses the running P2P item while the window
    is still open; on again starts the core and the item goes on."""
    main = d.confirm_first_run()
    quit_with_keys(d, main, d.apps[0])
    log = use_fake_core(d, [])
    with open(os.path.join(os.path.dirname(log), "fake-mlnet.conf"), "a") as f:
        f.write("steps 100000\n")
    d.larkspan()
    main = d.window("^Larkspan$")
    link = "ed2k://|file|switched.bin|400000000|00112233445566778899aabbccddeeff|/"
    d.hand_over(link)
    wait_until(lambda: any(l.startswith("URL ed2k://|file|switched.bin|") for l in core_log(log)), 60, "the link at the core")

    def wait_stored(status, timeout):
        wait_until(lambda: any(r[0] == link and r[2] == status for r in d.transfers()), timeout,
                   "the P2P item to reach status %d (store: %r)" % (status, d.transfers()))
    wait_stored(ACTIVE, 60)
    first = core_pids(log)[-1]

    prefs = preferences_pane(d, "P2P")
    x, y, w, h = d.geometry(prefs)
    # the three segments run across the pane below the toolbar: "Off" is the right one
    off_at = None
    for py in range(60, min(h, 240), 8):
        d.activate(prefs)
        d.click(x + w * 5 // 6, y + py)
        try:
            wait_until(lambda: setting(d, "P2PSwitch") == "202", 1, "P2P off in the settings")
            off_at = py
            break
        except Failure:
            continue
    if off_at is None:
        raise Failure("no click in the P2P pane turned P2P off")
    wait_until(lambda: not alive(first), 30, "the core to stop while the Preferences are open")
    wait_stored(PAUSED, 30)
    if not d.windows("^P2P$"):
        raise Failure("the Preferences closed")
    d.screenshot("p2p-off")

    d.activate(prefs)
    d.click(x + w // 6, y + off_at)
    wait_until(lambda: setting(d, "P2PSwitch") == "201", 10, "P2P on in the settings")
    wait_until(lambda: len(core_pids(log)) >= 2 and alive(core_pids(log)[-1]), 30, "a new core while the Preferences are open")
    wait_stored(ACTIVE, 60)
    d.screenshot("p2p-on")
    d.key(prefs, "ctrl+w")
    wait_until(lambda: not d.windows("^P2P$"), 20, "the Preferences to close")


SCENARIOS = {
    "damaged_store_is_told": scenario_damaged_store_is_told,
    "twenty_links_keep_their_order": scenario_twenty_links_keep_their_order,
    "window_fits_the_screen": scenario_window_fits_the_screen,
    "names_read_as_they_are": scenario_names_read_as_they_are,
    "narrow_window_keeps_texts_apart": scenario_narrow_window_keeps_texts_apart,
    "first_start": scenario_first_start,
    "link_on_command_line": scenario_link_on_command_line,
    "menus_and_removal": scenario_menus_and_removal,
    "xdg_open": scenario_xdg_open,
    "desktop_link_waits_for_user": scenario_desktop_link_waits_for_user,
    "remote_pane_links_shared_folder": scenario_remote_pane_links_shared_folder,
    "quit_and_restart": scenario_quit_and_restart,
    "side_bar_panels": scenario_side_bar_panels,
    "speed_limit_popover": scenario_speed_limit_popover,
    "title_bar_focus": scenario_title_bar_focus,
    "drops": scenario_drops,
    "search_panel": scenario_search_panel,
    "long_list": scenario_long_list,
    "share_popup": scenario_share_popup,
    "download_host_chooser": scenario_download_host_chooser,
    "chromium_extension": scenario_chromium_extension,
    "firefox_extension": scenario_firefox_extension,
    "window_comes_back": scenario_window_comes_back,
    "tray_menu": scenario_tray_menu,
    "failed_download_cause": scenario_failed_download_cause,
    "list_keys": scenario_list_keys,
    "rename_slip_keeps_the_name": scenario_rename_slip_keeps_the_name,
    "rename_field_through_a_long_scroll": scenario_rename_field_through_a_long_scroll,
    "new_transfer_from_the_keyboard": scenario_new_transfer_from_the_keyboard,
    "pause_resume_remove_from_the_keyboard": scenario_pause_resume_remove_from_the_keyboard,
    "dark_and_light_desktop_themes": scenario_dark_and_light_desktop_themes,
    "texts_say_what_this_desktop_has": scenario_texts_say_what_this_desktop_has,
    "console_keeps_to_the_programs_own_lines": scenario_console_keeps_to_the_programs_own_lines,
    "what_you_can_find_and_read": scenario_what_you_can_find_and_read,
    "root_start": scenario_root_start,
    "p2p_switch_in_preferences": scenario_p2p_switch_in_preferences,
}
# scenarios on a screen of their own size
SCREENS = {"window_fits_the_screen": "1280x1000x24"}
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--drag-source", help="the test drag source program (for the drops scenario)")
    ap.add_argument("--fakecore", help="the fake P2P core program (for the drops and search panel scenarios)")
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    a = ap.parse_args()
    keep = os.environ.get("LARKSPAN_E2E_KEEP") == "1"
    d = Desktop(os.path.abspath(a.program), a.scenario)
    d.drag_source = a.drag_source and os.path.abspath(a.drag_source)
    d.fake_core = a.fakecore and os.path.abspath(a.fakecore)
    failed = True
    try:
        d.start()
        SCENARIOS[a.scenario](d)
        failed = False
        print("PASS " + a.scenario)
    except Skipped as e:
        print("SKIP %s: %s" % (a.scenario, e))
        failed = None
    except Failure as e:
        print("FAIL %s: %s" % (a.scenario, e))
        print(d.console())
        try:
            d.screenshot("failure")
        except Exception:
            pass
    finally:
        d.close(keep and failed)
    return 77 if failed is None else 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
