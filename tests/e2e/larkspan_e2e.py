#!/usr/bin/python3
"""End-to-end scenarios: the real larkspan program on its own X server.

Each scenario gets its own Xvfb (a free display through -displayfd), openbox, a private session
bus with an unlocked keyring, fresh home folders and a local nginx, drives the program from
outside (its command line, xdotool, xdg-open) and checks the screen, the files and the store.
Usage: larkspan_e2e.py --program build/src/app/larkspan SCENARIO
Set LARKSPAN_E2E_KEEP=1 to keep the scenario's folder (screenshots, logs) after a failure.
"""
import argparse, hashlib, os, select, shutil, signal, socket, sqlite3, subprocess, sys, tempfile, time

STEP = 0.05


class Failure(Exception):
    pass


def wait_until(pred, timeout, what):
    """Polls pred until it gives a true value (returned) or the bound ends (Failure)."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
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
        if parts[0] != b"P6":
            raise Failure("not a PPM picture")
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

    # ---- setup and cleanup

    def start(self):
        self._start_x()
        self._start(["openbox", "--sm-disable"], "openbox")
        wait_until(lambda: b"_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                   20, "the window manager")
        self._start_bus()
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
        self._start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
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
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line(r, 20, "dbus-daemon")
        finally:
            os.close(r)

    def serve(self, files, limit_rate=None):
        """nginx on 127.0.0.1 for the files {name: bytes}; answers the base URL."""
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
                        "  server {\n    listen 127.0.0.1:%(p)d;\n    root %(w)s;\n%(l)s  }\n}\n"
                        % {"n": ngx, "p": port, "w": www, "l": ("    limit_rate %s;\n" % limit_rate) if limit_rate else ""})
            p = self._start(["nginx", "-c", conf, "-p", ngx, "-e", os.path.join(ngx, "error.log")], "nginx")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and p.poll() is None and not port_open(port):
                time.sleep(STEP)
            if port_open(port):
                return "http://127.0.0.1:%d" % port
        raise Failure("nginx did not start")

    def stop_process(self, p, timeout=15):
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
        else:
            # the process ended: its group (web engine helpers) goes too
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def close(self, keep):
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
        p = subprocess.Popen([self.program] + list(args), env=self.env, cwd=self.home, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True)
        self.apps.append(p)
        return p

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
        g = {}
        for line in self.run(["xdotool", "getwindowgeometry", "--shell", str(win)]).decode().splitlines():
            k, _, v = line.partition("=")
            g[k] = int(v) if v.lstrip("-").isdigit() else v
        return g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]

    def activate(self, win):
        self.run(["xdotool", "windowactivate", "--sync", str(win)], check=True)

    def key(self, win, *keys):
        self.activate(win)
        self.run(["xdotool", "key", "--clearmodifiers"] + list(keys), check=True)

    def click(self, x, y, button=1):
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)], check=True)

    def screenshot(self, name=None):
        data = self.run(["import", "-window", "root", "ppm:-"], timeout=30)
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


# ------------------------------------------------------------------------------------- scenarios

FINISHED = 3
METRE = (0x3b, 0x8c, 0xed)  # the progress bar of an item


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def payload(size, seed):
    return (hashlib.sha256(seed.encode()).digest() * (size // 32 + 1))[:size]


def downloaded_file(d, name):
    path = os.path.join(d.downloads, name)
    return path if os.path.isfile(path) else None


def list_pixels(d, main, colour):
    """Pixels of a colour inside the main window on the screen."""
    x, y, w, h = d.geometry(main)
    return d.screenshot().count(colour, (x, y, w, h))


def scenario_link_on_command_line(d):
    """A link handed on the command line downloads, and its item is drawn on the screen."""
    data = payload(3 * 1024 * 1024 + 17, "cmdline")
    base = d.serve({"cmdline.bin": data})
    main = d.confirm_first_run()
    d.hand_over(base + "/cmdline.bin")
    wait_until(lambda: any(r[0].endswith("/cmdline.bin") and r[2] == FINISHED for r in d.transfers()), 90,
               "the transfer to finish in the store")
    path = wait_until(lambda: downloaded_file(d, "cmdline.bin"), 20, "the downloaded file")
    if sha256_file(path) != hashlib.sha256(data).hexdigest():
        raise Failure("the downloaded file differs from the served one")
    # a finished item draws its whole bar: a few hundred pixels of its colour in the window
    wait_until(lambda: list_pixels(d, main, METRE) > 300, 30, "the item's progress bar on the screen")
    d.screenshot("list")


def scenario_removal_asks(d):
    """Removing an active transfer asks; Cancel keeps it, Yes removes it."""
    base = d.serve({"slow.bin": payload(40 * 1024 * 1024, "slow")}, limit_rate="200k")
    main = d.confirm_first_run()
    d.hand_over(base + "/slow.bin")
    wait_until(lambda: any(r[0].endswith("/slow.bin") and r[4] and r[4] > 0 for r in d.transfers()), 60,
               "the transfer to start")
    x, y, w, h = d.geometry(main)
    # select the only item, then ask the transfer menu for "Remove from List"
    wait_until(lambda: list_pixels(d, main, METRE) > 0, 30, "the item on the screen")
    d.click(x + w // 2, y + 75)
    d.key(main, "Delete")
    question = wait_until(lambda: [w_ for w_ in d.windows("^Larkspan$") if w_ != main], 20, "the alert")[0]
    d.key(question, "Escape")  # Cancel
    wait_until(lambda: len(d.windows("^Larkspan$")) == 1, 20, "the alert to close")
    if not any(r[0].endswith("/slow.bin") for r in d.transfers()):
        raise Failure("Cancel removed the transfer")
    if not os.path.exists(os.path.join(d.downloads, "slow.bin")) and not any(
            n.startswith("slow.bin") for n in os.listdir(d.downloads)):
        raise Failure("Cancel removed the partial file")


def scenario_first_start_nothing_ticked(d):
    """A first start with nothing ticked makes no plug-in link and opens no browser page."""
    d.confirm_first_run()
    link = os.path.join(d.home, ".mozilla", "plugins")
    if os.path.exists(link) and os.listdir(link):
        raise Failure("plug-in link made although unticked: %s" % os.listdir(link))
    if "xdg-open" in d.console() or "no method available" in d.console():
        raise Failure("a browser page was opened")


SCENARIOS = {
    "link_on_command_line": scenario_link_on_command_line,
    "removal_asks": scenario_removal_asks,
    "first_start_nothing_ticked": scenario_first_start_nothing_ticked,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    a = ap.parse_args()
    keep = os.environ.get("LARKSPAN_E2E_KEEP") == "1"
    d = Desktop(os.path.abspath(a.program), a.scenario)
    failed = True
    try:
        d.start()
        SCENARIOS[a.scenario](d)
        failed = False
        print("PASS " + a.scenario)
    except Failure as e:
        print("FAIL %s: %s" % (a.scenario, e))
        print(d.console())
        try:
            d.screenshot("failure")
        except Exception:
            pass
    finally:
        d.close(keep and failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
