#!/usr/bin/env python3
"""BitTorrent scenarios against a real MLDonkey core and a real swarm, on loopback only.

    tests/p2p/real_core.py --mlnet /path/to/mlnet [--engine build/tests/support/engine_child/larkspan_engine_child]

Skips (exit 0) when no core is given (--mlnet, or LARKSPAN_REAL_MLNET). Everything runs inside a
network namespace of its own that has only loopback (the core reaches for the internet as soon as
it starts): the script runs itself again under `unshare -n` and stops unless `ip -o link` lists lo
alone. A tracker (opentracker, whitelist mode, on 127.0.0.1 and 127.0.0.2) and seeders (aria2c)
serve the files; the headless engine child (the program's controller) drives the core.

Scenarios: a single-file and a multi-file .torrent and a magnet link finish with the right bytes;
the core killed (SIGKILL) once after those finishes deletes or changes none of them; the core
killed three times during one download, each time with the figures of what the transfer had, the
least it showed afterwards and what it went on from; a second torrent of a running one's name fails
with its reason and never shows finished, also after a quit and start; a .torrent that waits for a
free slot finishes with its trackers; quit and start bring nothing back twice; with no core
installed the rows say so. Prints one line per check and the figures; exit status 1 on a failure.
LARKSPAN_REAL_KEEP=1 keeps the work folder.
"""
import argparse
import base64
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from larkspan_e2e import sha256_file as sha256  # noqa: E402
PACKAGES = {"opentracker": "opentracker", "mktorrent": "mktorrent", "aria2c": "aria2", "unshare": "util-linux",
            "ip": "iproute2"}
INNER = "LARKSPAN_REAL_CORE_INNER"

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def install_packages():
    missing = [pkg for tool, pkg in PACKAGES.items() if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool)]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "--no-install-recommends"] + missing,
                   check=True, env=env)


# ---- bencode, enough for the info-hash of the torrents made here

def bdecode_span(data, i=0):
    c = data[i:i + 1]
    if c == b"i":
        return data.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i + 1] != b"e":
            i = bdecode_span(data, i)
        return i + 1
    colon = data.index(b":", i)
    return colon + 1 + int(data[i:colon])


def info_hash(torrent):
    data = open(torrent, "rb").read()
    i = 1
    while data[i:i + 1] != b"e":
        key_end = bdecode_span(data, i)
        key = data[data.index(b":", i) + 1:key_end]
        value_end = bdecode_span(data, key_end)
        if key == b"info":
            return hashlib.sha1(data[key_end:value_end]).hexdigest()
        i = value_end
    raise ValueError("no info in " + torrent)


def hex_hash(link):
    """The info-hash of a magnet link, hex in lower case (from hex or base 32)."""
    start = link.lower().find("btih:")
    if start < 0:
        return link
    h = link[start + 5:].split("&")[0]
    if len(h) == 32:
        return base64.b32decode(h.upper()).hex()
    return h.lower()


def tree_digest(path):
    if os.path.isfile(path):
        return sha256(path)
    out = []
    for base, _, files in sorted(os.walk(path)):
        for name in sorted(files):
            full = os.path.join(base, name)
            out.append(os.path.relpath(full, path) + "=" + sha256(full))
    return "|".join(out)


def payload(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = hashlib.sha256(seed.encode()).digest() * 32768  # 1 MiB, the same for a seed
    with open(path, "wb") as f:
        left = size
        n = 0
        while left > 0:
            chunk = hashlib.sha256(block[:64] + n.to_bytes(8, "little")).digest() + block
            f.write(chunk[:min(left, len(chunk))])
            left -= min(left, len(chunk))
            n += 1


def wait_until(pred, timeout, step=0.5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


# ---- the program's controller, headless

class Engine:
    running = []

    def __init__(self, exe, work, home, concurrent, links=(), store="tasks.sqlite"):
        self.lines = []
        self.lock = threading.Lock()
        links_file = os.path.join(work, "links.txt")
        with open(links_file, "w") as f:
            f.write("\n".join(links) + "\n")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                   QT_QPA_PLATFORM="offscreen")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.log = open(os.path.join(work, "engine.log"), "a")
        self.proc = subprocess.Popen([exe, links_file, home + "/Downloads", home + "/" + store, str(concurrent)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)
        Engine.running.append(self.proc)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def transfers(self):
        with self.lock:
            start = len(self.lines)
        self.send("list")
        rows = wait_until(lambda: self._listed(start), 20, 0.1)
        return rows or {}

    def _listed(self, start):
        with self.lock:
            lines = self.lines[start:]
        if "listed" not in lines:
            return None
        rows = {}
        for l in lines[:lines.index("listed")]:
            parts = l.split("\t")
            if parts[0] == "transfer" and len(parts) >= 7:
                # a .torrent's transfer is kept as a magnet link: rows go by info-hash (hex, lower case)
                rows[hex_hash(parts[1])] = {"link": parts[1], "status": int(parts[2]), "downloaded": int(parts[3]),
                                             "size": int(parts[4]), "error": parts[5], "note": parts[6]}
        return rows

    def quit(self):
        try:
            self.send("quit")
            self.proc.wait(60)
        except Exception:
            self.proc.kill()
            self.proc.wait()


FINISHED = 3


def core_pid(home):
    path = home + "/.local/share/Larkspan/mlnet/mlnet.pid"
    try:
        pid = int(open(path).read().strip())
        os.kill(pid, 0)
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return None
        return pid
    except Exception:
        return None


def inner(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout.strip().splitlines()
    if len(links) != 1 or ": lo:" not in links[0]:
        print("not a namespace with loopback alone: " + " / ".join(links))
        return 2
    work = tempfile.mkdtemp(prefix="larkspan-real-core-")
    os.chmod(work, 0o755)  # the tracker reads its whitelist as another user
    home = work + "/home"
    os.makedirs(home + "/.config/Larkspan")
    procs = []
    try:
        return scenarios(args, work, home, procs)
    finally:
        for p in Engine.running:
            if p.poll() is None:
                p.kill()
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        pid = core_pid(home)
        if pid:
            os.kill(pid, signal.SIGKILL)
        if os.environ.get("LARKSPAN_REAL_KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept " + work)


def scenarios(args, work, home, procs):
    mb = 1 << 20
    seeds = work + "/seeds"
    # name -> (size, seed, throttled)
    files = {
        "single.bin": (12 * mb, "single", False),
        "kill.bin": (40 * mb, "kill", True),
        "queued.bin": (6 * mb, "queued", False),
        "magnet.bin": (6 * mb, "magnet", False),
    }
    for name, (size, seed, _) in files.items():
        payload(os.path.join(seeds, name, name), size, seed)
    multi = os.path.join(seeds, "multi", "multi folder")
    payload(os.path.join(multi, "a b.bin"), 3 * mb, "ma")
    payload(os.path.join(multi, "sub", "ç é.bin"), 2 * mb, "mb")
    open(os.path.join(multi, "empty"), "wb").close()
    # two torrents of one name, other contents
    payload(os.path.join(seeds, "dupA", "dup.bin"), 20 * mb, "dupA")
    payload(os.path.join(seeds, "dupB", "dup.bin"), 5 * mb, "dupB")

    torrents = {}
    def make(label, path):
        out = work + "/%s.torrent" % label
        subprocess.run(["mktorrent", "-a", "http://127.0.0.1:6969/announce", "-a", "http://127.0.0.2:6969/announce",
                        "-l", "18", "-o", out, path], check=True, stdout=subprocess.DEVNULL)
        torrents[label] = out
    for name in files:
        make(name.split(".")[0], os.path.join(seeds, name, name))
    make("multi", multi)
    make("dupA", os.path.join(seeds, "dupA", "dup.bin"))
    make("dupB", os.path.join(seeds, "dupB", "dup.bin"))
    hashes = {label: info_hash(t) for label, t in torrents.items()}
    with open(work + "/whitelist", "w") as f:
        f.write("\n".join(hashes.values()) + "\n")
    os.chmod(work + "/whitelist", 0o644)

    tracker_log = open(work + "/tracker.log", "w")
    procs.append(subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", "6969", "-P", "6969", "-i", "127.0.0.2", "-p", "6969",
                                   "-P", "6969", "-w", work + "/whitelist"], stdout=tracker_log, stderr=tracker_log))
    port = 7100
    for label, t in torrents.items():
        folder = {"multi": os.path.join(seeds, "multi"), "dupA": os.path.join(seeds, "dupA"),
                  "dupB": os.path.join(seeds, "dupB")}.get(label, os.path.join(seeds, label + ".bin"))
        limit = {"kill": "250K", "dupA": "100K"}.get(label, "0")
        seeder_log = open(work + "/seed-%s.log" % label, "w")
        procs.append(subprocess.Popen(["aria2c", "--seed-ratio=0.0", "-V", "--enable-dht=false", "--bt-enable-lpd=false",
                                       "--enable-peer-exchange=false", "--max-upload-limit=" + limit,
                                       "--max-overall-upload-limit=" + limit,
                                       "--bt-tracker-interval=15", "--disable-ipv6=true", "--listen-port=%d" % port,
                                       "--summary-interval=0", "-d", folder, t], stdout=seeder_log, stderr=seeder_log))
        port += 1

    with open(home + "/.config/Larkspan/Larkspan.conf", "w") as f:
        f.write("[General]\nMlnetProgram=%s\n" % args.mlnet)
    # the first start (the core starts for a P2P transfer) makes the core's folder; local-network
    # peers are allowed before the real run
    e = Engine(args.engine, work, home, 10, ["magnet:?xt=urn:btih:" + "0" * 40 + "&dn=first"], "first.sqlite")
    ok = wait_until(lambda: os.path.exists(home + "/.local/share/Larkspan/mlnet/downloads.ini") and core_pid(home), 60)
    e.quit()
    if not check(bool(ok), "the core started once and made its folder"):
        return 1
    wait_until(lambda: not core_pid(home), 30)
    ini = home + "/.local/share/Larkspan/mlnet/downloads.ini"
    text = open(ini).read()
    if "allow_local_network = true" not in text:
        text = text.replace("allow_local_network = false", "allow_local_network = true")
        if "allow_local_network = true" not in text:
            text += "\n allow_local_network = true\n"
        open(ini, "w").write(text)

    magnet = ("magnet:?xt=urn:btih:%s&dn=magnet.bin&tr=http%%3A%%2F%%2F127.0.0.1%%3A6969%%2Fannounce"
              "&tr=http%%3A%%2F%%2F127.0.0.2%%3A6969%%2Fannounce" % hashes["magnet"])
    first = [torrents["single"], torrents["multi"], magnet, torrents["dupA"], torrents["kill"]]
    # five slots: the .torrent added sixth waits for one
    e = Engine(args.engine, work, home, 5, first + [torrents["queued"]])
    p2p = home + "/Downloads/Larkspan Shared Files"
    expected = {"single.bin": tree_digest(os.path.join(seeds, "single.bin", "single.bin")),
                "multi folder": tree_digest(multi),
                "magnet.bin": tree_digest(os.path.join(seeds, "magnet.bin", "magnet.bin"))}

    def row(label):
        return e.transfers().get(hashes[label], {})

    # a second torrent of a running one's name
    check(bool(wait_until(lambda: row("dupA").get("downloaded", 0) > 0, 120, 1)), "the first dup.bin runs")
    e.send("add " + torrents["dupB"])
    refused = wait_until(lambda: row("dupB").get("status", 0) >= 1000, 60, 1)
    r = row("dupB")
    check(bool(refused) and "dup.bin" in r.get("error", ""), "the second dup.bin failed with its reason: %r" % r.get("error"))

    # the core killed three times while kill.bin downloads
    kills = []
    for n in range(3):
        target = (n + 1) * files["kill.bin"][0] // 5
        got = wait_until(lambda: row("kill").get("downloaded", 0) >= target, 240, 1)
        if not check(bool(got), "kill.bin reached %d MiB before kill %d" % (target // mb, n + 1)):
            break
        before = row("kill")["downloaded"]
        pid = core_pid(home)
        os.kill(pid, signal.SIGKILL)
        t0 = time.monotonic()
        wait_until(lambda: core_pid(home) not in (None, pid), 60)
        least = before
        passed = None
        while time.monotonic() - t0 < 90:
            d = row("kill").get("downloaded", 0)
            least = min(least, d)
            if d > before:
                passed = time.monotonic() - t0
                break
            time.sleep(1)
        kills.append((before, least, passed))
        print("      kill %d: had %.1f MiB, least shown after %.1f MiB, past it again after %s s"
              % (n + 1, before / mb, least / mb, "%.0f" % passed if passed else "never (90 s)"), flush=True)
        # the core comes back with its last save of the file (it is told to save every 20 s)
        check(least > 0, "kill %d: it went on from %.1f MiB, not from 0" % (n + 1, least / mb))
        check(passed is not None, "kill %d: it went on past what it had" % (n + 1))

    def all_finished():
        rows = e.transfers()
        return all(rows.get(hashes[l], {}).get("status") == FINISHED for l in ["single", "multi", "magnet"])
    check(bool(wait_until(all_finished, 300, 2)), "single, multi-file and magnet transfers finished")
    for label in ("single", "multi", "magnet"):
        r = row(label)
        check(r.get("downloaded") == r.get("size") > 0, "%s: the row shows its size done (%s of %s)" % (label, r.get("downloaded"), r.get("size")))
    for name, digest in expected.items():
        check(os.path.exists(os.path.join(p2p, name)) and tree_digest(os.path.join(p2p, name)) == digest,
              "%s has the right bytes" % name)

    # the core killed after the finishes: nothing finished is deleted or changed
    pid = core_pid(home)
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: core_pid(home) not in (None, pid), 60)
    time.sleep(25)  # the deletion after the first restart came 17 s after it
    for name, digest in expected.items():
        check(os.path.exists(os.path.join(p2p, name)) and tree_digest(os.path.join(p2p, name)) == digest,
              "%s is whole after a core kill" % name)

    check(bool(wait_until(lambda: row("kill").get("status") == FINISHED, 400, 2)), "kill.bin finished")
    check(os.path.exists(p2p + "/kill.bin") and sha256(p2p + "/kill.bin") == sha256(os.path.join(seeds, "kill.bin", "kill.bin")),
          "kill.bin has the right bytes")
    check(bool(wait_until(lambda: row("dupA").get("status") == FINISHED, 400, 2)), "the first dup.bin finished")
    check(os.path.exists(p2p + "/dup.bin") and sha256(p2p + "/dup.bin") == sha256(os.path.join(seeds, "dupA", "dup.bin")),
          "dup.bin has the first torrent's bytes")
    check(row("dupB").get("status") != FINISHED, "the refused dup.bin does not show finished")
    check(bool(wait_until(lambda: row("queued").get("status") == FINISHED, 300, 2)),
          "the .torrent that waited for a slot finished")
    r = row("queued")
    check(r.get("downloaded") == r.get("size") > 0, "queued: the row shows its size done (%s of %s)" % (r.get("downloaded"), r.get("size")))
    r = row("kill")
    check(r.get("downloaded") == r.get("size") > 0, "kill: the row shows its size done (%s of %s)" % (r.get("downloaded"), r.get("size")))
    check(os.path.exists(p2p + "/queued.bin") and sha256(p2p + "/queued.bin") == sha256(os.path.join(seeds, "queued.bin", "queued.bin")),
          "queued.bin has the right bytes")

    # quit and start: nothing twice, the refused one still refused
    for n in range(2):
        e.quit()
        wait_until(lambda: not core_pid(home), 30)
        e = Engine(args.engine, work, home, 5)
        time.sleep(20)
        rows = e.transfers()
        check(len(rows) == 7, "start %d: seven transfers, none twice (%d)" % (n + 2, len(rows)))
        check(rows.get(hashes["dupB"], {}).get("status") != FINISHED, "start %d: the refused dup.bin does not show finished" % (n + 2))
        for name, digest in expected.items():
            check(os.path.exists(os.path.join(p2p, name)) and tree_digest(os.path.join(p2p, name)) == digest,
                  "start %d: %s is whole" % (n + 2, name))
    e.quit()
    extra = sorted(n for n in os.listdir(p2p) if n not in ("single.bin", "multi folder", "magnet.bin", "kill.bin", "queued.bin", "dup.bin"))
    check(not extra, "nothing landed twice in the P2P folder: %s" % extra)

    # no core installed: the rows say so
    bare = work + "/bare"
    os.makedirs(bare + "/.config/Larkspan")
    with open(bare + "/.config/Larkspan/Larkspan.conf", "w") as f:
        f.write("[General]\nMlnetProgram=%s/no-core/mlnet\n" % work)
    e = Engine(args.engine, work, bare, 4, [magnet])
    said = wait_until(lambda: e.transfers().get(hashes["magnet"], {}).get("note") == "No P2P core installed", 30, 1)
    check(bool(said), "without a core the row reads \"No P2P core installed\"")
    e.quit()

    print("figures: kills (had, least after, seconds to pass it) = %s" %
          ", ".join("(%.1f MiB, %.1f MiB, %s)" % (b / mb, l / mb, "%.0f" % p if p else "-") for b, l, p in kills))
    print("%d failed" % len(failures))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mlnet", default=os.environ.get("LARKSPAN_REAL_MLNET", ""))
    ap.add_argument("--engine", default=os.path.join(ROOT, "build/tests/support/engine_child/larkspan_engine_child"))
    args = ap.parse_args()
    if not args.mlnet:
        print("SKIP: no real MLDonkey core given (--mlnet or LARKSPAN_REAL_MLNET)")
        return 0
    args.mlnet = os.path.abspath(args.mlnet)
    args.engine = os.path.abspath(args.engine)
    if not os.access(args.engine, os.X_OK):
        print("the engine child is not built: " + args.engine)
        return 2
    if os.environ.get(INNER) != "1":
        install_packages()
        sudo = [] if os.geteuid() == 0 else ["sudo", "-E"]
        return subprocess.run(sudo + ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__),
                                      "--mlnet", args.mlnet, "--engine", args.engine],
                              env=dict(os.environ, **{INNER: "1"})).returncode
    return inner(args)


if __name__ == "__main__":
    sys.exit(main())
