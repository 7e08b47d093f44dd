#!/usr/bin/python3
"""HTTP download benchmark: Larkspan against aria2c and curl on a local nginx.

One run serves a 1 GiB file and downloads it with each tool, several rounds, (a) unthrottled and
(b) with nginx limiting every connection (limit_rate): Larkspan's engine (the driver, one transfer
over the real operator) against aria2c -x5 -s5 -k1M and curl -o, and under the limit five curls at once
on the engine's five ranges (what the machine and nginx allow five connections: the ceiling's
reference beside five times the limit); then the engine and the five curls at lower limits, over a
file of about five seconds. It prints throughput and CPU
seconds per GiB (user + system of the downloading process) and the ratios; under a limit, also the
engine's share of the ceiling over the driver's own time, from the transfer's start to its end (the
launch of the driver, which loads the program's libraries, left out: in the program the engine is
running already). Then (c) the driver
alone under the speed governor's per-connection limit, sized to take about ten seconds, with the
rate each connection got against the limit.

(d) Many small files: one list of 300 files of 10 KB to 2 MB (sizes spread evenly on a log scale,
the same list every run), handed at once to the real program (its window, controller queue and
default of five transfers at a time) against aria2c -j5 -i list and curl --parallel
--parallel-max 5. Each round starts the program afresh, waits until it is idle, hands it the list
(the first batch after start), waits until every file is complete, then hands it the list once
more under new names (a later batch). Time runs from the hand-over until the last file is whole;
CPU is that of the program and its web-engine processes together, until they are idle again (the
hand-over launch is shown apart), and under it that CPU split by process (the program, the
web-engine renderer, GPU and utility processes). The machine's load average is printed beside each round.
Each tool's run writes into a folder of its own, and none is emptied before the end (see
many_files).

(e) A long list: the program started over a store of 0, 1,000, 5,000 and 10,000 finished
transfers (a year of downloads), each in turn once idle handed 1,000 files of 1 KiB under names of
their own in four commands, then the 1 GiB file; aria2c -x5 fetches the 1 GiB file beside it in
the same round. Time runs from the first hand-over until the last file is whole; CPU is that of
the program and its web-engine processes until they are idle again. The ratios to the empty list
show what the list's length costs each transfer.

    bench/http/http_bench.py [--build DIR] [--program PATH] [--cases big,many,list] [--rounds N]
                             [--size-mib N] [--limit 40m] [--low-limits 8m,2m]
                             [--governor-mib 20] [--files 300]
                             [--lists 0,1000,5000,10000] [--list-files 1000] [--list-commands 4]

Needs nginx-light, aria2 and curl (Debian), the driver built with -DLARKSPAN_BUILD_BENCH=ON and,
for (d) and (e), the program (target larkspan), for (e) also larkspan_store_fill.
"""
import argparse, hashlib, math, os, pwd, random, resource, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def make_file(path, size):
    block = os.urandom(1 << 20)
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            piece = block[: min(left, len(block))]
            f.write(piece)
            h.update(piece)
            left -= len(piece)
    return h.hexdigest()


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 22)
            if not b:
                return h.hexdigest()
            h.update(b)


def start_nginx(work, root, limits):
    ports = {"open": free_port()}
    ports.update({limit: free_port() for limit in limits})
    tmp = os.path.join(work, "nginx-tmp")
    os.makedirs(tmp, exist_ok=True)
    user = pwd.getpwuid(os.getuid()).pw_name  # workers must read our files (ignored unless root)
    limited = "\n".join("  server { listen 127.0.0.1:%d; root %s; limit_rate %s; }" % (ports[l], root, l) for l in limits)
    conf = f"""
daemon off;
user {user};
worker_processes 4;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp}; uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  default_type application/octet-stream;
  sendfile on; tcp_nopush on; keepalive_timeout 60;
  server {{ listen 127.0.0.1:{ports['open']}; root {root}; }}
{limited}
}}
"""
    path = os.path.join(work, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", path, "-p", work, "-e", os.path.join(work, "nginx-error.log")])
    if not all(wait_port(p) for p in ports.values()):
        proc.terminate()
        sys.exit("nginx did not start")
    return proc, ports


def timed(cmd, answer=None):
    """Runs cmd, or every command of a list of them at once; answers (wall seconds until the last
    ended, CPU seconds of the children). With answer (a list), the first command's output is
    appended to it."""
    cmds = cmd if isinstance(cmd[0], list) else [cmd]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE if answer is not None and i == 0 else subprocess.DEVNULL,
                              stderr=subprocess.PIPE) for i, c in enumerate(cmds)]
    outputs = [p.communicate() for p in procs]
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    for c, p, (_, e) in zip(cmds, procs, outputs):
        if p.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(c), e.decode(errors="replace")))
    if answer is not None:
        answer.append((outputs[0][0] or b"").decode(errors="replace"))
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def driver_seconds(output):
    """The driver's own time from the transfer's start to its end (its launch, loading the
    program's libraries, left out): the second figure of its line."""
    return float(output.split()[1])


def nginx_rate(text):
    """Bytes per second of an nginx rate such as 40m or 512k."""
    unit = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}.get(text[-1:].lower(), 1)
    return int(text.rstrip("kKmMgG")) * unit


def ranges_of(size, count=5):
    """The byte ranges the engine splits a file of size into (count equal parts, the rest in the last)."""
    segment = size // count
    return [(i * segment, size - 1 if i == count - 1 else (i + 1) * segment - 1) for i in range(count)]



# ---- (d) many small files

CLK_TCK = os.sysconf("SC_CLK_TCK")


def small_sizes(count, low=10 * 1000, high=2 * 1000 * 1000, seed=31):
    """The list's sizes: spread evenly on a log scale from low to high, in a fixed shuffled order."""
    rng = random.Random(seed)
    sizes = [int(round(math.exp(math.log(low) + (math.log(high) - math.log(low)) * i / max(1, count - 1)))) for i in range(count)]
    rng.shuffle(sizes)
    return sizes


def processes():
    """pid -> (parent pid, CPU seconds including reaped children, resident kB) of every process."""
    out = {}
    page = os.sysconf("SC_PAGE_SIZE") // 1024
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
        except OSError:
            continue
        rest = text[text.rindex(")") + 2:].split()
        ticks = int(rest[11]) + int(rest[12]) + int(rest[13]) + int(rest[14])
        out[int(name)] = (int(rest[1]), ticks / float(CLK_TCK), int(rest[21]) * page)
    return out


def tree(root):
    """CPU seconds and resident kB of root and all its descendants (the program and its web-engine
    processes); a descendant that ended counts in its parent's reaped-children time."""
    procs = processes()
    members, todo = set(), [root]
    children = {}
    for pid, (ppid, _, _) in procs.items():
        children.setdefault(ppid, []).append(pid)
    while todo:
        pid = todo.pop()
        if pid in procs and pid not in members:
            members.add(pid)
            todo.extend(children.get(pid, []))
    return sum(procs[p][1] for p in members), sum(procs[p][2] for p in members)


def kind(pid, root):
    """What a process of the program's tree is: the program, or a web-engine process by its type."""
    if pid == root:
        return "program"
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            # a forked web-engine process rewrites its command line as one text with blanks
            args = f.read().replace(b"\0", b" ").split()
    except OSError:
        return "other"
    for a in args:
        if a.startswith(b"--type="):
            t = a[7:].decode(errors="replace")
            if t == "utility":
                for b in args:
                    if b.startswith(b"--utility-sub-type="):
                        return "utility " + b[19:].decode(errors="replace").split(".")[-1]
            return t
    return "other"


def split(root):
    """CPU seconds of root's tree by kind of process (see kind)."""
    procs = processes()
    children = {}
    for pid, (ppid, _, _) in procs.items():
        children.setdefault(ppid, []).append(pid)
    out, seen, todo = {}, set(), [root]
    while todo:
        pid = todo.pop()
        if pid in procs and pid not in seen:
            seen.add(pid)
            k = kind(pid, root)
            out[k] = out.get(k, 0.0) + procs[pid][1]
            todo.extend(children.get(pid, []))
    return out


def split_text(before, after):
    parts = sorted(((after.get(k, 0.0) - before.get(k, 0.0), k) for k in after), reverse=True)
    return ", ".join("%s %.2f" % (k, c) for c, k in parts if c >= 0.005)


def wait_idle(root, timeout=60.0, span=1.0, share=0.05):
    """Waits until root's tree has used less than share of a core over span seconds (an idle
    program still draws its speeds once a second); answers False when the bound passed first."""
    end = time.monotonic() + timeout
    samples = []
    while time.monotonic() < end:
        samples.append((time.monotonic(), tree(root)[0]))
        while len(samples) > 2 and samples[1][0] <= samples[-1][0] - span:
            samples.pop(0)
        (t0, c0), (t1, c1) = samples[0], samples[-1]
        if t1 - t0 >= span and (c1 - c0) / (t1 - t0) < share:
            return True
        time.sleep(0.1)
    return False


class Program:
    """The real program on fresh homes: offscreen, its own single-instance socket and session bus,
    downloading into out."""

    def __init__(self, path, work, out, bus, store=None):
        self.path = path
        home = os.path.join(work, "program-home")
        shutil.rmtree(home, ignore_errors=True)
        dirs = {d: os.path.join(home, d) for d in ("home", "data", "config", "cache", "runtime")}
        for d in dirs.values():
            os.makedirs(d)
        os.chmod(dirs["runtime"], 0o700)
        os.makedirs(os.path.join(dirs["config"], "Larkspan"))
        with open(os.path.join(dirs["config"], "Larkspan", "Larkspan.conf"), "w") as f:
            f.write("[General]\nFactoryReset=false\nFirstRunDone=true\nHttpDownloadPath=%s\n" % out)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "QT_", "DBUS_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=dirs["home"], XDG_DATA_HOME=dirs["data"], XDG_CONFIG_HOME=dirs["config"],
                   XDG_CACHE_HOME=dirs["cache"], XDG_RUNTIME_DIR=dirs["runtime"], QT_QPA_PLATFORM="offscreen",
                   QTWEBENGINE_DISABLE_SANDBOX="1",
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-background-networking --disable-component-update "
                                              "--disable-sync --no-first-run --disable-domain-reliability --disable-breakpad")
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus
        self.env = env
        self.store = os.path.join(dirs["data"], "Larkspan", "tasks.sqlite")
        if store:
            os.makedirs(os.path.dirname(self.store))
            shutil.copyfile(store, self.store)
        self.log = open(os.path.join(work, "program.log"), "ab")
        self.proc = subprocess.Popen([path], env=env, cwd=dirs["home"], stdout=self.log, stderr=subprocess.STDOUT)

    def hand_over(self, links):
        """Hands the links to the running program as a launch from a shell would; answers the
        launch's own CPU seconds."""
        p = subprocess.Popen([self.path] + links, env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit("the hand-over ended with %d" % p.returncode)
        return usage.ru_utime + usage.ru_stime

    def finished_records(self):
        import sqlite3
        try:
            db = sqlite3.connect("file:%s?mode=ro" % self.store, uri=True, timeout=2)
            try:
                return db.execute("SELECT COUNT(*) FROM Task WHERE status = 3").fetchone()[0]
            finally:
                db.close()
        except sqlite3.Error:
            return -1

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def wait_files(out, expected, timeout=600.0):
    """Waits until every expected name lies in out with its size (the program moves a file to its
    name once it is whole)."""
    left = dict(expected)
    end = time.monotonic() + timeout
    while left:
        for name in list(left):
            try:
                if os.stat(os.path.join(out, name)).st_size == left[name]:
                    del left[name]
            except OSError:
                pass
        if not left:
            break
        if time.monotonic() > end:
            sys.exit("%d files never came, for example %s; the folder holds %s"
                     % (len(left), sorted(left)[:3], sorted(os.listdir(out))[:10]))
        time.sleep(0.01)


def start_bus(work):
    if not shutil.which("dbus-daemon"):
        return None, None
    p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                          "--address=unix:path=%s" % os.path.join(work, "bus")], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    return p, p.stdout.readline().decode().strip()


def clear(folder):
    for leftover in os.listdir(folder):
        path = os.path.join(folder, leftover)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def load():
    return "load %.1f" % os.getloadavg()[0]


def many_files(args, work, root, out, port):
    """(d): answers {name: [(seconds, CPU seconds, extra)]} and prints each round."""
    sizes = small_sizes(args.files)
    base = os.path.join(root, "many")
    os.makedirs(base)
    digests = []
    for i, size in enumerate(sizes):
        digests.append(make_file(os.path.join(base, "%03d.bin" % i), size))
    os.sync()
    total = sum(sizes)
    print("(d) %d files of %.0f KB to %.1f MB, %.1f MB in all; %d rounds"
          % (len(sizes), min(sizes) / 1e3, max(sizes) / 1e6, total / 1e6, args.rounds), flush=True)

    def batch(tag):
        """Links and names of the list under names of their own (hard links to the same files)."""
        links, expected = [], {}
        for i, size in enumerate(sizes):
            name = "%s-%03d.bin" % (tag, i)
            target = os.path.join(root, name)
            if not os.path.exists(target):
                os.link(os.path.join(base, "%03d.bin" % i), target)
            links.append("http://127.0.0.1:%d/%s" % (port, name))
            expected[name] = size
        return links, expected

    def check(expected, tag, folder):
        for i, name in enumerate(sorted(expected)):
            if sha256(os.path.join(folder, name)) != digests[i]:
                sys.exit("%s gave wrong bytes in %s" % (tag, name))

    bus, address = start_bus(work)
    results = {}
    try:
        for rnd in range(args.rounds):
            names = ["larkspan", "aria2c", "curl"]
            names = names[rnd % 3:] + names[:rnd % 3]
            for name in names:
                # A folder of its own, and nothing deleted before the end: ext4 keeps the inodes
                # of files deleted a moment ago from reuse, and every file made in the same group
                # of inodes meanwhile scans past them, which swung the tools' CPU from run to
                # run. A download folder seldom lost hundreds of files the second before.
                run_out = os.path.join(out, "r%d-%s" % (rnd, name))
                os.makedirs(run_out)
                os.sync()
                links, expected = batch("r%d%s" % (rnd, name[0]))
                if name == "aria2c":
                    listing = os.path.join(work, "aria2.list")
                    with open(listing, "w") as f:
                        f.write("\n".join(links) + "\n")
                    wall, cpu = timed(["aria2c", "-j5", "-i", listing, "-d", run_out, "--allow-overwrite=true",
                                       "--auto-file-renaming=false", "--file-allocation=none", "--console-log-level=warn",
                                       "--summary-interval=0"])
                    results.setdefault("aria2c", []).append((wall, cpu))
                    print("  many     aria2c   round %d: %6.2f s, %5.2f CPU s  (%s)" % (rnd + 1, wall, cpu, load()), flush=True)
                elif name == "curl":
                    wall, cpu = timed(["curl", "-sS", "--parallel", "--parallel-max", "5", "--output-dir", run_out,
                                       "--remote-name-all"] + links)
                    results.setdefault("curl", []).append((wall, cpu))
                    print("  many     curl     round %d: %6.2f s, %5.2f CPU s  (%s)" % (rnd + 1, wall, cpu, load()), flush=True)
                else:
                    program = Program(args.program, work, run_out, address)
                    try:
                        if not wait_idle(program.proc.pid, timeout=120):
                            sys.exit("the program did not settle after its start")
                        start_cpu, idle_rss = tree(program.proc.pid)
                        for label, tag in (("first", "r%dlA" % rnd), ("next", "r%dlB" % rnd)):
                            links, expected = batch(tag)
                            cpu0 = tree(program.proc.pid)[0]
                            kinds0 = split(program.proc.pid)
                            t0 = time.perf_counter()
                            launch = program.hand_over(links)
                            wait_files(run_out, expected)
                            wall = time.perf_counter() - t0
                            done_cpu, rss = tree(program.proc.pid)
                            if not wait_idle(program.proc.pid, timeout=120):
                                print("  (the program did not settle within 120 s)")
                            settled = time.perf_counter() - t0
                            cpu1 = tree(program.proc.pid)[0]
                            kinds1 = split(program.proc.pid)
                            results.setdefault("larkspan " + label, []).append((wall, cpu1 - cpu0, launch))
                            print("  many     larkspan round %d, %-5s batch: %6.2f s, %5.2f CPU s (%.2f until the last file, idle "
                                  "after %.1f s; hand-over launch %.2f CPU s; resident %d MB)  (%s)"
                                  % (rnd + 1, label, wall, cpu1 - cpu0, done_cpu - cpu0, settled, launch, rss // 1024, load()),
                                  flush=True)
                            print("           by process: %s" % split_text(kinds0, kinds1), flush=True)
                            if rnd == 0:
                                check(expected, "larkspan", run_out)
                        deadline = time.monotonic() + 30
                        while program.finished_records() != 2 * len(sizes) and time.monotonic() < deadline:
                            time.sleep(0.1)
                        if program.finished_records() != 2 * len(sizes):
                            sys.exit("the store holds %d finished records, not %d" % (program.finished_records(), 2 * len(sizes)))
                    finally:
                        program.stop()
                    continue
                if rnd == 0:
                    check(expected, name, run_out)
    finally:
        if bus:
            bus.terminate()
            bus.wait()
    return results


# ---- (e) a long list: the same work over a list of finished transfers


def list_cases(args, work, root, out, port, fill):
    """(e): for each list length, the program started over a store of that many finished
    transfers, then a batch of small files handed in a few commands and one big file; aria2c on
    the big file beside it. Answers {(length, "small" | "big" | "aria2c"): [(seconds, CPU s)]}."""
    lengths = [int(n) for n in args.lists.split(",") if n != ""]
    base = os.path.join(root, "small-1k")
    os.makedirs(base)
    make_file(os.path.join(base, "one.bin"), 1024)
    stores = {}
    for n in lengths:
        stores[n] = os.path.join(work, "list-%d.sqlite" % n)
        made = subprocess.run([fill, stores[n], str(n), os.path.join(out, "old")], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if made.returncode != 0:
            sys.exit("the store of %d transfers was not made: %s" % (n, made.stderr))
    print("(e) over lists of %s finished transfers: %d files of 1 KiB in %d commands, then %d MiB; %d rounds"
          % (", ".join(map(str, lengths)), args.list_files, args.list_commands, args.size_mib, args.rounds), flush=True)
    bus, address = start_bus(work)
    results = {}
    size = args.size_mib << 20
    try:
        for rnd in range(args.rounds):
            order = lengths[rnd % len(lengths):] + lengths[:rnd % len(lengths)]
            for n in order:
                run_out = os.path.join(out, "list-r%d-%d" % (rnd, n))
                os.makedirs(run_out)
                # aria2c on the big file, beside the program's run of the same round
                aria_out = os.path.join(out, "aria-r%d-%d" % (rnd, n))
                os.makedirs(aria_out)
                os.sync()
                wall, cpu = timed(["aria2c", "-x5", "-s5", "-k1M", "--allow-overwrite=true", "--auto-file-renaming=false",
                                   "--file-allocation=none", "--console-log-level=warn", "--summary-interval=0",
                                   "-d", aria_out, "-o", "big.bin", "http://127.0.0.1:%d/big.bin" % port])
                results.setdefault((n, "aria2c"), []).append((wall, cpu))
                shutil.rmtree(aria_out)
                os.sync()
                program = Program(args.program, work, run_out, address, stores[n])
                try:
                    if not wait_idle(program.proc.pid, timeout=180):
                        sys.exit("the program did not settle after its start over %d transfers" % n)
                    names, links = [], []
                    for i in range(args.list_files):
                        name = "l%d-%d-%04d.bin" % (rnd, n, i)
                        target = os.path.join(root, name)
                        if not os.path.exists(target):
                            os.link(os.path.join(base, "one.bin"), target)
                        names.append(name)
                        links.append("http://127.0.0.1:%d/%s" % (port, name))
                    per = (len(links) + args.list_commands - 1) // args.list_commands
                    cpu0 = tree(program.proc.pid)[0]
                    t0 = time.perf_counter()
                    for k in range(0, len(links), per):
                        program.hand_over(links[k:k + per])
                    wait_files(run_out, {name: 1024 for name in names})
                    wall = time.perf_counter() - t0
                    if not wait_idle(program.proc.pid, timeout=120):
                        print("  (the program did not settle within 120 s)")
                    cpu = tree(program.proc.pid)[0] - cpu0
                    results.setdefault((n, "small"), []).append((wall, cpu))
                    print("  list %5d small  round %d: %6.2f s, %5.2f CPU s  (%s)" % (n, rnd + 1, wall, cpu, load()), flush=True)

                    cpu0 = tree(program.proc.pid)[0]
                    t0 = time.perf_counter()
                    program.hand_over(["http://127.0.0.1:%d/big.bin" % port])
                    wait_files(run_out, {"big.bin": size})
                    wall = time.perf_counter() - t0
                    if not wait_idle(program.proc.pid, timeout=120):
                        print("  (the program did not settle within 120 s)")
                    cpu = tree(program.proc.pid)[0] - cpu0
                    results.setdefault((n, "big"), []).append((wall, cpu))
                    a_wall, a_cpu = results[(n, "aria2c")][-1]
                    print("  list %5d big    round %d: %6.2f s, %5.2f CPU s; aria2c %5.2f s, %5.2f CPU s  (%s)"
                          % (n, rnd + 1, wall, cpu, a_wall, a_cpu, load()), flush=True)
                    if rnd == 0 and n == order[0] and sha256(os.path.join(run_out, "big.bin")) != args.digest:
                        sys.exit("the program gave wrong bytes for big.bin")
                finally:
                    program.stop()
                # the big file's pages go, the small files stay (see many_files)
                os.remove(os.path.join(run_out, "big.bin"))
    finally:
        if bus:
            bus.terminate()
            bus.wait()
    return results


def print_lists(results, args):
    lengths = [int(n) for n in args.lists.split(",") if n != ""]
    print("(e) over a list of finished transfers   %d x 1 KiB: s  CPU s   %d MiB: s  CPU s   aria2c: s  CPU s"
          % (args.list_files, args.size_mib))
    med = {}
    for n in lengths:
        row = []
        for what in ("small", "big", "aria2c"):
            rows = results.get((n, what), [])
            if not rows:
                row.append((float("nan"), float("nan")))
                continue
            row.append((statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows)))
        med[n] = row
        spread = lambda what, i: "%.2f-%.2f" % (min(r[i] for r in results[(n, what)]), max(r[i] for r in results[(n, what)])) \
            if results.get((n, what)) else "-"
        print("  %6d finished                       %6.2f %6.2f        %6.2f %6.2f       %6.2f %6.2f"
              % (n, row[0][0], row[0][1], row[1][0], row[1][1], row[2][0], row[2][1]))
        print("         (spread: small %s s, %s CPU s; big %s s, %s CPU s)"
              % (spread("small", 0), spread("small", 1), spread("big", 0), spread("big", 1)))
    if lengths and lengths[0] in med:
        first = med[lengths[0]]
        for n in lengths[1:]:
            row = med[n]
            print("  %6d / %d: small time %.2fx, CPU %.2fx; big time %.2fx, CPU %.2fx"
                  % (n, lengths[0], row[0][0] / first[0][0], row[0][1] / first[0][1], row[1][0] / first[1][0],
                     row[1][1] / first[1][1]))


def print_many(results, files):
    print("(d) %d small files, five at a time       s      CPU s" % files)
    med = {}
    for name in ("larkspan first", "larkspan next", "aria2c", "curl"):
        if name not in results:
            continue
        rows = results[name]
        med[name] = (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows))
        label = {"larkspan first": "larkspan, first batch after start", "larkspan next": "larkspan, a later batch",
                 "aria2c": "aria2c -j5 -i list", "curl": "curl --parallel-max 5"}[name]
        print("  %-36s %6.2f %10.2f" % (label, med[name][0], med[name][1]))
    for lk in ("larkspan first", "larkspan next"):
        for ref in ("aria2c", "curl"):
            if lk in med and ref in med:
                print("  %-15s / %-7s time %.2fx, CPU %.2fx" % (lk, ref, med[lk][0] / med[ref][0], med[lk][1] / med[ref][1]))

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build-bench"))
    ap.add_argument("--program", help="the program for (d); default: <build>/src/app/larkspan")
    ap.add_argument("--cases", default="big,many",
                    help="big: (a)-(c), the 1 GiB file; many: (d), the small files; list: (e), both over a long list")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--limit", default="40m", help="nginx's per-connection limit of (b), the 1 GiB file")
    ap.add_argument("--low-limits", default="8m,2m",
                    help="lower nginx limits of (b), each over a file of about five seconds at five connections")
    ap.add_argument("--tools", default="larkspan,aria2c,curl", help="which tools to run in (a) and (b), by name")
    ap.add_argument("--governor-mib", type=int, default=20, help="per-connection limit of (c), MiB/s")
    ap.add_argument("--files", type=int, default=300, help="files in the list of (d)")
    ap.add_argument("--lists", default="0,1000,5000,10000", help="(e): lengths of the list of finished transfers")
    ap.add_argument("--list-files", type=int, default=1000, help="(e): small files of 1 KiB in the batch")
    ap.add_argument("--list-commands", type=int, default=4, help="(e): hand-over commands the batch is split into")
    args = ap.parse_args()
    cases = args.cases.split(",")
    driver = os.path.join(args.build, "bench", "http", "larkspan_http_driver")
    args.program = os.path.abspath(args.program or os.path.join(args.build, "src", "app", "larkspan"))
    if "big" in cases and not os.access(driver, os.X_OK):
        sys.exit("build the driver first: cmake -B %s -DLARKSPAN_BUILD_BENCH=ON -DLARKSPAN_BUILD_TESTS=OFF "
                 "-DCMAKE_BUILD_TYPE=Release && cmake --build %s --target larkspan_http_driver larkspan"
                 % (args.build, args.build))
    fill = os.path.join(args.build, "bench", "http", "larkspan_store_fill")
    if "list" in cases and not os.access(fill, os.X_OK):
        sys.exit("build the store filler first (target larkspan_store_fill)")
    if ("many" in cases or "list" in cases) and not os.access(args.program, os.X_OK):
        sys.exit("build the program first (target larkspan), or name it with --program")
    for tool in ("aria2c", "curl"):
        if not shutil.which(tool):
            sys.exit("%s is not installed" % tool)

    work = tempfile.mkdtemp(prefix="larkspan-bench-")
    env_home = os.path.join(work, "home")
    os.makedirs(env_home)
    os.environ.update(HOME=env_home, XDG_DATA_HOME=os.path.join(env_home, "data"),
                      XDG_CONFIG_HOME=os.path.join(env_home, "config"), QT_QPA_PLATFORM="offscreen")
    root, out = os.path.join(work, "www"), os.path.join(work, "out")
    os.makedirs(root)
    os.makedirs(out)
    size = args.size_mib << 20
    gib = size / float(1 << 30)
    print("load average at the start: %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),)), flush=True)
    digest = None
    if "big" in cases or "list" in cases:
        print("making a %d MiB file ..." % args.size_mib, flush=True)
        digest = make_file(os.path.join(root, "big.bin"), size)
        os.sync()
    lows = [l for l in args.low_limits.split(",") if l] if "big" in cases else []
    for low in lows:
        make_file(os.path.join(root, "low-%s.bin" % low), 5 * 5 * nginx_rate(low))
    nginx, ports = start_nginx(work, root, [args.limit] + lows)
    target = os.path.join(out, "big.bin")
    tools = {
        "larkspan": lambda url: [driver, url, out, "big.bin"],
        "aria2c": lambda url: ["aria2c", "-x5", "-s5", "-k1M", "--allow-overwrite=true", "--auto-file-renaming=false",
                               "--file-allocation=none", "--console-log-level=warn", "--summary-interval=0",
                               "-d", out, "-o", "big.bin", url],
        "curl": lambda url: ["curl", "-sS", "-o", target, url],
    }
    tools = {name: cmd for name, cmd in tools.items() if name in args.tools.split(",")}

    def curl5(url, size):
        """Five curls at once on the engine's five ranges: what this machine and nginx allow five
        connections under the limit (the ceiling's reference)."""
        return [["curl", "-sS", "-r", "%d-%d" % r, "-o", os.path.join(out, "part%d" % i), url]
                for i, r in enumerate(ranges_of(size))]
    results = {}
    inner = {}  # limit -> the driver's own transfer seconds of each round
    governor = []
    many = {}
    lists = {}
    try:
        for mode in ("open", args.limit) if "big" in cases else ():
            url = "http://127.0.0.1:%d/big.bin" % ports[mode]
            modeTools = dict(tools)
            if mode != "open":
                modeTools["curl x5"] = lambda url: curl5(url, size)
            for rnd in range(args.rounds):
                # every tool starts from the same state: no output file, no dirty pages of the
                # one before; the order turns from round to round
                names = list(modeTools)
                names = names[rnd % len(names):] + names[:rnd % len(names)]
                for name in names:
                    cmd = modeTools[name]
                    clear(out)
                    os.sync()
                    said = []
                    wall, cpu = timed(cmd(url), said if name == "larkspan" else None)
                    if rnd == 0 and name != "curl x5" and sha256(target) != digest:
                        sys.exit("%s gave wrong bytes" % name)
                    results.setdefault((mode, name), []).append((wall, cpu))
                    if name == "larkspan":
                        inner.setdefault(mode, []).append(driver_seconds(said[0]))
                    print("  %-8s %-8s round %d: %6.2f s, %5.2f CPU s  (%s)" % (mode if mode == "open" else "limit " + mode, name, rnd + 1, wall, cpu, load()), flush=True)
        # (b) at the lower limits: the engine against five curls on its ranges
        for low in lows:
            url = "http://127.0.0.1:%d/low-%s.bin" % (ports[low], low)
            lowSize = os.path.getsize(os.path.join(root, "low-%s.bin" % low))
            for rnd in range(args.rounds):
                for name in (("larkspan", "curl x5") if rnd % 2 == 0 else ("curl x5", "larkspan")):
                    clear(out)
                    os.sync()
                    cmd = [driver, url, out, "low.bin"] if name == "larkspan" else curl5(url, lowSize)
                    said = []
                    wall, cpu = timed(cmd, said if name == "larkspan" else None)
                    results.setdefault((low, name), []).append((wall, cpu))
                    if name == "larkspan":
                        inner.setdefault(low, []).append(driver_seconds(said[0]))
                    print("  limit %-3s %-8s round %d: %6.2f s, %5.2f CPU s  (%s)" % (low, name, rnd + 1, wall, cpu, load()), flush=True)
        # (c) the governor's limit, about ten seconds over five connections
        limit = args.governor_mib << 20
        for rnd in range(args.rounds) if "big" in cases else ():
            clear(out)
            os.sync()
            r = subprocess.run([driver, "http://127.0.0.1:%d/big.bin" % ports["open"], out, "big.bin", "--limit", str(limit)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if r.returncode != 0:
                sys.exit("governor run failed: " + r.stderr)
            got, secs, conns = r.stdout.split()
            per = int(got) / float(secs) / int(conns)
            governor.append(per)
            print("  governor round %d: %.2f s over %s connections, %.2f MiB/s each (limit %d MiB/s)  (%s)"
                  % (rnd + 1, float(secs), conns, per / (1 << 20), args.governor_mib, load()), flush=True)
        if "many" in cases:
            many = many_files(args, work, root, out, ports["open"])
        if "list" in cases:
            args.digest = digest
            lists = list_cases(args, work, root, out, ports["open"], fill)
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    if "big" in cases:
        print("%-28s %12s %14s" % ("", "MiB/s", "CPU s per GiB"))
        for mode, label in (("open", "(a) unthrottled"), (args.limit, "(b) limit_rate %s per connection" % args.limit)):
            print(label)
            med = {}
            for name in [n for n in list(tools) + ["curl x5"] if (mode, n) in results]:
                walls = [w for w, _ in results[(mode, name)]]
                cpus = [c for _, c in results[(mode, name)]]
                tput = (size / float(1 << 20)) / statistics.median(walls)
                cpu = statistics.median(cpus) / gib
                med[name] = (tput, cpu)
                ceiling = "" if mode == "open" else "  %5.1f%% of the ceiling" % (100.0 * tput * (1 << 20) / (5 * nginx_rate(mode)))
                print("  %-26s %12.1f %14.2f%s" % (name, tput, cpu, ceiling))
                if name == "larkspan" and mode != "open" and inner.get(mode):
                    own = size / statistics.median(inner[mode])
                    print("  %-26s %12.1f %14s  %5.1f%% of the ceiling" % ("  from its first request", own / (1 << 20), "",
                                                                     100.0 * own / (5 * nginx_rate(mode))))
            lk = med.get("larkspan")
            if not lk or "aria2c" not in med or "curl" not in med:
                continue
            print("  larkspan / aria2c: throughput %.2fx, CPU per GiB %.2fx" % (lk[0] / med["aria2c"][0], lk[1] / med["aria2c"][1]))
            print("  larkspan / curl:   throughput %.2fx, CPU per GiB %.2fx" % (lk[0] / med["curl"][0], lk[1] / med["curl"][1]))
        for low in lows:
            lowSize = 5 * 5 * nginx_rate(low)
            print("(b) limit_rate %s per connection, %d MiB, five connections (ceiling %.0f MiB/s)" % (low, lowSize >> 20, 5 * nginx_rate(low) / float(1 << 20)))
            for name in ("larkspan", "curl x5"):
                tput = lowSize / statistics.median(w for w, _ in results[(low, name)])
                print("  %-26s %12.1f MiB/s  %5.1f%% of the ceiling" % (name, tput / (1 << 20), 100.0 * tput / (5 * nginx_rate(low))))
                if name == "larkspan" and inner.get(low):
                    own = lowSize / statistics.median(inner[low])
                    print("  %-26s %12.1f MiB/s  %5.1f%% of the ceiling" % ("  from its first request", own / (1 << 20),
                                                                         100.0 * own / (5 * nginx_rate(low))))
        per = statistics.median(governor)
        print("(c) governor limit %d MiB/s per connection: %.2f MiB/s each (%+.1f%%)"
              % (args.governor_mib, per / (1 << 20), 100.0 * (per / (args.governor_mib << 20) - 1)))
    if many:
        print_many(many, args.files)
    if lists:
        print_lists(lists, args)


if __name__ == "__main__":
    # a stop from outside still stops the servers and the program (the finally clauses)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    main()
