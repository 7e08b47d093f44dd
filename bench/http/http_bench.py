#!/usr/bin/python3
"""HTTP download benchmark: Larkspan's engine against aria2c -x5 -s5 -k1M and curl -o.

One run serves a 1 GiB file from a local nginx and downloads it with each tool, several rounds,
(a) unthrottled and (b) with nginx limiting every connection (limit_rate). It prints throughput
and CPU seconds per GiB (user + system of the downloading process) and the ratios. Then (c)
Larkspan alone under its own speed governor's per-connection limit, sized to take about ten
seconds, with the rate each connection got against the limit.

    bench/http/http_bench.py [--build DIR] [--rounds N] [--size-mib N] [--limit 40m] [--governor-mib 20]

Needs nginx-light, aria2 and curl (Debian) and the driver built with -DLARKSPAN_BUILD_BENCH=ON.
"""
import argparse, hashlib, os, pwd, resource, shutil, socket, statistics, subprocess, sys, tempfile, time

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


def start_nginx(work, root, limit):
    ports = {"open": free_port(), "limited": free_port()}
    tmp = os.path.join(work, "nginx-tmp")
    os.makedirs(tmp, exist_ok=True)
    user = pwd.getpwuid(os.getuid()).pw_name  # workers must read our files (ignored unless root)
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
  server {{ listen 127.0.0.1:{ports['limited']}; root {root}; limit_rate {limit}; }}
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


def timed(cmd):
    """Runs cmd; answers (wall seconds, CPU seconds of the child)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr.decode(errors="replace")))
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build-bench"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--limit", default="40m")
    ap.add_argument("--tools", default="larkspan,aria2c,curl", help="which tools to run, by name")
    ap.add_argument("--governor-mib", type=int, default=20, help="per-connection limit of (c), MiB/s")
    args = ap.parse_args()
    driver = os.path.join(args.build, "bench", "http", "larkspan_http_driver")
    if not os.access(driver, os.X_OK):
        sys.exit("build the driver first: cmake -B %s -DLARKSPAN_BUILD_BENCH=ON -DLARKSPAN_BUILD_TESTS=OFF "
                 "-DLARKSPAN_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Release && cmake --build %s --target larkspan_http_driver"
                 % (args.build, args.build))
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
    print("making a %d MiB file ..." % args.size_mib, flush=True)
    digest = make_file(os.path.join(root, "big.bin"), size)
    os.sync()
    nginx, ports = start_nginx(work, root, args.limit)
    target = os.path.join(out, "big.bin")
    tools = {
        "larkspan": lambda url: [driver, url, out, "big.bin"],
        "aria2c": lambda url: ["aria2c", "-x5", "-s5", "-k1M", "--allow-overwrite=true", "--auto-file-renaming=false",
                               "--file-allocation=none", "--console-log-level=warn", "--summary-interval=0",
                               "-d", out, "-o", "big.bin", url],
        "curl": lambda url: ["curl", "-sS", "-o", target, url],
    }
    tools = {name: cmd for name, cmd in tools.items() if name in args.tools.split(",")}
    results = {}
    try:
        for mode in ("open", "limited"):
            url = "http://127.0.0.1:%d/big.bin" % ports[mode]
            for rnd in range(args.rounds):
                # every tool starts from the same state: no output file, no dirty pages of the
                # one before; the order turns from round to round
                names = list(tools)
                names = names[rnd % len(names):] + names[:rnd % len(names)]
                for name in names:
                    cmd = tools[name]
                    for leftover in os.listdir(out):
                        os.remove(os.path.join(out, leftover))
                    os.sync()
                    wall, cpu = timed(cmd(url))
                    if rnd == 0 and sha256(target) != digest:
                        sys.exit("%s gave wrong bytes" % name)
                    results.setdefault((mode, name), []).append((wall, cpu))
                    print("  %-8s %-8s round %d: %6.2f s, %5.2f CPU s" % (mode, name, rnd + 1, wall, cpu), flush=True)
        # (c) the governor's limit, about ten seconds over five connections
        governor = []
        limit = args.governor_mib << 20
        for rnd in range(args.rounds):
            for leftover in os.listdir(out):
                os.remove(os.path.join(out, leftover))
            os.sync()
            r = subprocess.run([driver, "http://127.0.0.1:%d/big.bin" % ports["open"], out, "big.bin", "--limit", str(limit)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if r.returncode != 0:
                sys.exit("governor run failed: " + r.stderr)
            got, secs, conns = r.stdout.split()
            per = int(got) / float(secs) / int(conns)
            governor.append(per)
            print("  governor round %d: %.2f s over %s connections, %.2f MiB/s each (limit %d MiB/s)"
                  % (rnd + 1, float(secs), conns, per / (1 << 20), args.governor_mib), flush=True)
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("%-28s %12s %14s" % ("", "MiB/s", "CPU s per GiB"))
    for mode, label in (("open", "(a) unthrottled"), ("limited", "(b) limit_rate %s per connection" % args.limit)):
        print(label)
        med = {}
        for name in tools:
            walls = [w for w, _ in results[(mode, name)]]
            cpus = [c for _, c in results[(mode, name)]]
            tput = (size / float(1 << 20)) / statistics.median(walls)
            cpu = statistics.median(cpus) / gib
            med[name] = (tput, cpu)
            print("  %-26s %12.1f %14.2f" % (name, tput, cpu))
        lk = med.get("larkspan")
        if not lk or len(med) < 3:
            continue
        print("  larkspan / aria2c: throughput %.2fx, CPU per GiB %.2fx" % (lk[0] / med["aria2c"][0], lk[1] / med["aria2c"][1]))
        print("  larkspan / curl:   throughput %.2fx, CPU per GiB %.2fx" % (lk[0] / med["curl"][0], lk[1] / med["curl"][1]))
    per = statistics.median(governor)
    print("(c) governor limit %d MiB/s per connection: %.2f MiB/s each (%+.1f%%)"
          % (args.governor_mib, per / (1 << 20), 100.0 * (per / (args.governor_mib << 20) - 1)))


if __name__ == "__main__":
    main()
