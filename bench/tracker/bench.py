"""Tracker benchmark driver: see bench/tracker/run."""
import os
import resource
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no compiled Python in the tree

TRACKER, ECHO, LOAD, ONLY = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(",")
BIG = int(os.environ.get("MEMBERS", "1000000"))          # the large swarm
SMALL_SWARMS = int(os.environ.get("SMALL_SWARMS", "1000"))
SMALL_SIZE = int(os.environ.get("SMALL_SIZE", "10"))
MAX_MEMBERS = 2 * (BIG + SMALL_SWARMS * SMALL_SIZE)
STEP_SECONDS = float(os.environ.get("STEP_SECONDS", "3"))
START_RATE = int(os.environ.get("START_RATE", "5000"))
PERF = os.environ.get("PERF") == "1"
PERF_SECONDS = int(os.environ.get("PERF_SECONDS", "10"))
PERF_DATA = ""  # in the work folder
REDIS_REQUESTS = 200000
FLOOD = int(os.environ.get("FLOOD", "200000"))
FLOOD_RATE = int(os.environ.get("FLOOD_RATE", "20000"))  # logins per second: what the tracker of old kept up with
STATS_MEMBERS = int(os.environ.get("STATS_MEMBERS", "9000"))
STATS_RATE = 1800  # statistics messages per second
PER_ADDRESS = 64   # members logged in from one loopback address (the tracker's default bound)
WAIT_S = 5         # a bound for an answer, not a measure

LOGIN, LOGIN_ACK, REQUEST_PEERS, NEW_PEERS, DOWNLOAD_STATS, LOGIN_REFUSE = 100, 101, 102, 103, 110, 300
SWARM = bytes(range(16))


def header(kind, uid=-1, token=0, length=0, seq=0):
    return struct.pack("<IIiII", kind, seq, uid, token, length)


def login(uid=-1, token=0, tcp_port=30000):
    return header(LOGIN, uid, token, 28) + struct.pack("<HHII", tcp_port, 0, 0x7F000001, tcp_port) + SWARM


def answer(datagram):
    """(type, uid, token) of a tracker's answer."""
    kind = struct.unpack_from("<I", datagram)[0]
    if kind == LOGIN_ACK and len(datagram) >= 32:
        result, uid, token = struct.unpack_from("<IiI", datagram, 20)
        return (kind if result == 0 else LOGIN_REFUSE), uid, token
    return kind, 0, 0


def stats(uid, token, now):
    body = struct.pack("<BBBBI8sQQqqII8I6s2sHH24s10f", 0, 4, 4, 0, 0x7F000001, b"", 3 << 20, 5 << 20,
                       now - 30, now, 1, 27233, 0x7F000001, 0, 0, 0, 0, 0, 0, 0, b"\x02\0\0\0\0\1", b"",
                       4096, 3000, b"bench disk", *([200.0] * 10))
    return header(DOWNLOAD_STATS, uid, token, len(body)) + bytes(b ^ 0xE7 for b in body)


class Server:
    """kestra-tracker or the echo server on a free port of 127.0.0.1."""

    def __init__(self, argv, work, name):
        self.out = os.path.join(work, name + ".out")
        self.proc = subprocess.Popen(argv, stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            with open(self.out) as f:
                first = f.readline()
            if first.startswith("listening on 127.0.0.1:") and first.endswith("\n"):
                self.address = ("127.0.0.1", int(first.rsplit(":", 1)[1]))
                return
            time.sleep(0.05)
        raise SystemExit(name + " did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def tracker(work, *extra, cpu=None):
    argv = [TRACKER, "--bind", "127.0.0.1", "--port", "0", *extra]
    if "--idle-seconds" not in extra:
        argv += ["--idle-seconds", "600"]
    return Server(argv if cpu is None else pinned(cpu, argv), work, "tracker")


def udp(ip="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    s.settimeout(WAIT_S)
    return s


def address(prefix, i):
    """The i-th loopback address of 127.prefix.0.0/16, never a .0 or .255."""
    return f"127.{prefix}.{i // 254}.{i % 254 + 1}"


def log_in_many(server, count, prefix, keep=False):
    """count members from PER_ADDRESS ports of each address; their sockets
    and (uid, token) when keep, else the number accepted."""
    members, accepted = [], 0
    for a in range(0, (count + PER_ADDRESS - 1) // PER_ADDRESS):
        batch = [udp(address(prefix, a)) for _ in range(min(PER_ADDRESS, count - a * PER_ADDRESS))]
        for s in batch:
            s.sendto(login(), server.address)
        for s in batch:
            try:
                kind, uid, token = answer(s.recv(512))
            except socket.timeout:
                kind = None
            if kind == LOGIN_ACK:
                accepted += 1
                if keep:
                    members.append((s, uid, token))
                    continue
            s.close()
    return members if keep else accepted


def ask(s, datagram, to, until):
    """Round trips of one datagram until the time; their count."""
    n = 0
    while time.monotonic() < until:
        s.sendto(datagram, to)
        s.recv(512)
        n += 1
    return n


def pinned(cpu, argv):
    """argv on one CPU of the two the benchmark uses (all CPUs on a one-CPU machine)."""
    if shutil.which("taskset") and (os.cpu_count() or 1) >= 2:
        return ["taskset", "-c", str(cpu)] + argv
    return argv


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def open_files_for_sockets():
    """The generator holds one socket per address (about 16,000 at 10^6
    players): the soft limit of open files goes up to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def fields(line):
    return dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)


def drive(name, target, extra=(), pid=None):
    """The load generator against a target on CPU 1; its lines by tag (STEP: all of them)."""
    argv = [LOAD, "--target", f"{target[0]}:{target[1]}", "--big", str(BIG), "--small-swarms", str(SMALL_SWARMS),
            "--small-size", str(SMALL_SIZE), "--per-address", str(PER_ADDRESS), "--step-seconds",
            str(STEP_SECONDS), "--start-rate", str(START_RATE), *extra]
    if pid:
        argv += ["--server-pid", str(pid)]
    print(f"== {name}: {' '.join(pinned(1, argv))}", flush=True)
    proc = subprocess.Popen(pinned(1, argv), stdout=subprocess.PIPE, text=True, preexec_fn=open_files_for_sockets)
    found, profiler = {"STEP": []}, None
    for line in proc.stdout:
        print(f"{name} {line}", end="", flush=True)
        tag = line.split()[0] if line.split() else ""
        if tag == "STEP":
            found["STEP"].append(fields(line))
        elif tag:
            found[tag] = fields(line)
        if tag == "SETUP" and pid and PERF:
            profiler = subprocess.Popen(["perf", "record", "-g", "-p", str(pid), "-o", PERF_DATA, "--", "sleep",
                                         str(PERF_SECONDS)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.wait()
    if profiler:
        profiler.wait()
    return found


def per_second(found, key="datagrams_per_second"):
    """A figure of the MAX line (none when no rate held)."""
    m = found.get("MAX")
    try:
        value = float(m[key])
    except (TypeError, KeyError, ValueError):
        return None
    return value if value > 0 else None


def profile_report():
    """The functions the tracker spent its time in, heaviest first."""
    if not (PERF and os.path.exists(PERF_DATA)):
        return
    out = subprocess.run(["perf", "report", "--stdio", "--no-children", "-g", "none", "--percent-limit", "1",
                          "-i", PERF_DATA], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    for line in out.splitlines():
        if line.strip() and not line.startswith("#"):
            print("PERF " + line.strip())


def redis_server(work, cpu, name):
    """A redis-server of our own on a loopback port, without persistence."""
    folder = os.path.join(work, name)
    os.makedirs(folder)
    port = free_port()
    proc = subprocess.Popen(pinned(cpu, ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--dir", folder,
                                         "--save", "", "--appendonly", "no", "--protected-mode", "yes"]),
                            stdout=open(os.path.join(folder, "out"), "w"), stderr=subprocess.STDOUT)
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    raise SystemExit("redis-server did not start")


def load(work):
    """The echo server, then the memory store, then the Redis store, each on
    CPU 0 driven by the same generator on CPU 1; redis-benchmark the same way."""
    echo = Server(pinned(0, [ECHO, "127.0.0.1"]), work, "echo")
    try:
        echoed = drive("echo", echo.address, ["--echo"], pid=echo.proc.pid)
    finally:
        echo.stop()
    t = tracker(work, "--quiet", "--idle-seconds", "86400", "--max-members", str(MAX_MEMBERS), cpu=0)
    try:
        memory = drive("memory", t.address, pid=t.proc.pid)
    finally:
        t.stop()
    profile_report()
    ours = per_second(memory)
    ref = per_second(echoed)
    ours_cpu, ref_cpu = per_second(memory, "per_cpu_second"), per_second(echoed, "per_cpu_second")
    half = memory.get("HALF", {})
    setup = memory.get("SETUP", {})
    # The machine's own answer times at the rate the memory store's p99 is
    # read at: what any server on this core (a virtual one stalls now and
    # then) shows at best.
    echo_half = {}
    if half.get("rate"):
        echo = Server(pinned(0, [ECHO, "127.0.0.1"]), work, "echo-half")
        try:
            echo_half = drive("echo-half", echo.address, ["--echo", "--fixed-rate", half["rate"]],
                              pid=echo.proc.pid).get("FIXED", {})
        finally:
            echo.stop()
    redis = None
    has_store = "--store" in subprocess.run([TRACKER, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            text=True).stdout
    if not shutil.which("redis-server"):
        print("redis store: redis-server is not installed (scripts/install-deps)")
    elif not has_store:
        print("redis store: not built")
    else:
        server, port = redis_server(work, 1, "redis-store")
        try:
            t = tracker(work, "--quiet", "--idle-seconds", "86400", "--max-members", str(MAX_MEMBERS),
                        "--store", f"redis://127.0.0.1:{port}", cpu=0)
            try:
                # Redis shares CPU 1 with the generator: the generator
                # sleeps while it has nothing to do instead of polling.
                redis = per_second(drive("redis", t.address, ["--idle-wait-us", "1000"], pid=t.proc.pid))
            finally:
                t.stop()
        finally:
            server.terminate()
            server.wait()
    if shutil.which("redis-benchmark") and shutil.which("redis-server"):
        server, port = redis_server(work, 0, "redis-ceiling")
        try:
            out = subprocess.run(pinned(1, ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-q", "-n",
                                            str(REDIS_REQUESTS), "-t", "set,get"]),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        finally:
            server.terminate()
            server.wait()
        rates = {}
        for line in out.replace("\r", "\n").splitlines():
            words = line.split()
            if len(words) >= 2 and words[0] in ("SET:", "GET:") and "requests" in line:
                rates[words[0][:-1].lower()] = words[1]
        print("REDIS_BENCHMARK " + " ".join(f"{k}_per_second={v}" for k, v in sorted(rates.items())) +
              " (redis-server on CPU 0, redis-benchmark on CPU 1)")
    fmt = lambda v, f="{:.0f}": "na" if v is None else f.format(v)
    ratio = lambda a, b: "na" if a is None or not b else f"{a / b:.3f}"
    print(f"RESULT name=tracker ours={fmt(ours)} ref={fmt(ref)} ratio_memory={ratio(ours, ref)} "
          f"ratio_redis={ratio(redis, ref)} p99_ms={half.get('p99_ms', 'na')} "
          f"echo_p99_at_half_ms={echo_half.get('p99_ms', 'na')} "
          f"bytes_per_member={setup.get('bytes_per_member', 'na')} members={setup.get('members', 'na')} "
          f"half_rate={half.get('rate', 'na')} half_answer_share={half.get('answer_share', 'na')} "
          f"ours_per_cpu_second={fmt(ours_cpu)} ref_per_cpu_second={fmt(ref_cpu)} "
          f"ratio_memory_cpu={ratio(ours_cpu, ref_cpu)} "
          # 1 where the generator could send no more than the server took:
          # that figure is a floor of the server's own.
          f"ref_at_generator_limit={int('NOTE' in echoed)} ours_at_generator_limit={int('NOTE' in memory)}")


def flood(work):
    t = tracker(work)
    try:
        ports = [udp() for _ in range(64)]
        for s in ports:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.setblocking(False)
        counts = {LOGIN_ACK: 0, LOGIN_REFUSE: 0}
        newcomer = udp("127.0.0.2")
        verdicts = []

        def try_newcomer():
            newcomer.sendto(login(), t.address)
            try:
                kind = answer(newcomer.recv(512))[0]
                verdicts.append("accepted" if kind == LOGIN_ACK else "refused")
            except socket.timeout:
                verdicts.append("no answer")

        def drain(s):
            while True:
                try:
                    kind = answer(s.recv(512))[0]
                except BlockingIOError:
                    return
                counts[kind] = counts.get(kind, 0) + 1

        started = time.monotonic()
        for i in range(FLOOD):
            s = ports[i % 64]
            try:
                s.sendto(login(), t.address)
            except BlockingIOError:
                pass
            drain(s)
            if i == FLOOD // 2:
                try_newcomer()
            if i % 200 == 199:
                pause = started + (i + 1) / FLOOD_RATE - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
        took = time.monotonic() - started
        time.sleep(0.5)
        for s in ports:
            drain(s)
        try_newcomer()
    finally:
        t.stop()
    print(f"FLOOD logins={FLOOD} seconds={took:.1f} from=127.0.0.1x64 acks={counts[LOGIN_ACK]} "
          f"refusals={counts[LOGIN_REFUSE]} newcomer_halfway={verdicts[0]} newcomer_after={verdicts[1]} "
          f"(goal: accepted)")


def statistics(work):
    db = os.path.join(work, "stats.sqlite")
    t = tracker(work, "--stats", db)
    try:
        members = log_in_many(t, STATS_MEMBERS, 2, keep=True)
        probes, answered, sent = [], 0, 0
        now = int(time.time())
        started = time.monotonic()
        step = 0.01
        for i in range(0, len(members), int(STATS_RATE * step)):
            for s, uid, token in members[i:i + int(STATS_RATE * step)]:
                s.sendto(stats(uid, token, now), t.address)
                sent += 1
            if i % int(STATS_RATE * 0.05) < int(STATS_RATE * step):
                p = udp(address(3, len(probes)))
                p.sendto(login(), t.address)
                probes.append(p)
            pause = started + (i + int(STATS_RATE * step)) / STATS_RATE - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        took = time.monotonic() - started
        for p in probes:
            try:
                p.settimeout(max(0.05, started + took + WAIT_S - time.monotonic()))
                p.recv(512)
                answered += 1
            except socket.timeout:
                pass
        time.sleep(3)  # rows waiting for the next write
    finally:
        t.stop()
    rows = sqlite3.connect(db).execute("SELECT count(*) FROM downloads").fetchone()[0] if os.path.exists(db) else 0
    print(f"STATS members={len(members)} sent={sent} seconds={took:.1f} stored={rows} "
          f"({100.0 * rows / max(sent, 1):.0f}%) probe_answers={answered}/{len(probes)}")


def main():
    global PERF_DATA
    work = tempfile.mkdtemp(prefix="kestra-bench-tracker.")
    PERF_DATA = os.path.join(work, "perf.data")
    try:
        print("uptime:" + subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True).stdout.rstrip(), flush=True)
        if "flood" in ONLY:
            flood(work)
        if "stats" in ONLY:
            statistics(work)
        if "load" in ONLY:
            load(work)
        print("uptime:" + subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True).stdout.rstrip(), flush=True)
    finally:
        if os.environ.get("KEEP"):
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


main()
