"""Patch day benchmark driver: see bench/patchday/run."""
import math
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.dont_write_bytecode = True  # no compiled Python in the tree
from loopback_nginx import start_nginx  # noqa: E402

BUILD = sys.argv[1]
BIN = os.path.join(BUILD, "bin")
RELAY = os.path.join(BUILD, "bench", "kestra-bench-cap-relay")
MIB = 1 << 20
MB = 10 ** 6
BLOCK = 256 * 1024
# (N, F bytes, C bytes/s, U kB/s)
CASES = [(8, 32 * MIB, 2 * MB, 1000), (32, 32 * MIB, 2 * MB, 800), (100, 16 * MIB, 2 * MB, 256)]
RUNS = int(os.environ.get("RUNS", "3"))
ARRIVALS = [a for a in os.environ.get("ARRIVAL", "flash,curve").split(",") if a in ("flash", "curve")]
ARRIVAL_MEAN_S = float(os.environ.get("ARRIVAL_MEAN_S", "30"))
POLL_S = 0.25        # how often an incomplete core is asked for its state
DEADLINE_S = 1800    # a bound for a hung run, not a measure
RELAY_IP = "127.0.0.1"


def selected_cases():
    wanted = os.environ.get("PATCHDAY_CASES")
    if not wanted:
        return CASES
    ns = {int(n) for n in wanted.replace(",", " ").split()}
    return [c for c in CASES if c[0] in ns]


def t_min(n, f, c, u_bytes):
    return max(f / c, n * f / (c + n * u_bytes))


class Tracker:
    """kestra-tracker on 127.0.0.1; remembers when each datagram was logged."""

    def __init__(self, work):
        self.log = open(os.path.join(work, "tracker.out"), "w")
        self.proc = subprocess.Popen([os.path.join(BIN, "kestra-tracker"), "--bind", "127.0.0.1", "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            raise SystemExit("kestra-tracker did not start: " + line)
        self.port = int(m.group(1))
        self.received = []  # monotonic time of each datagram logged
        threading.Thread(target=self._copy, daemon=True).start()

    def _copy(self):
        for line in self.proc.stdout:
            if line.startswith("recv "):
                self.received.append(time.monotonic())
            self.log.write(line)

    def datagrams_between(self, t0, t1):
        return sum(1 for t in list(self.received) if t0 <= t <= t1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


class Relay:
    """The CDN's egress cap in front of nginx."""

    def __init__(self, nginx_port, rate):
        self.proc = subprocess.Popen([RELAY, RELAY_IP, str(nginx_port), str(rate)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        if len(words) != 2 or words[0] != "PORT":
            raise SystemExit("the relay did not start")
        self.port = int(words[1])

    def stop(self):
        """Ends the relay; the server bytes it delivered."""
        self.proc.stdin.close()
        words = self.proc.stdout.readline().split()
        self.proc.wait()
        return int(words[1]) if len(words) == 3 and words[0] == "SENT" else None


class Core:
    """A player's core on its own loopback address: commands on standard input, lines on standard output."""

    def __init__(self, index, work, url, upload):
        self.name = f"player{index}"
        self.ip = f"127.0.0.{index + 2}"
        self.dir = os.path.join(work, self.name)
        os.makedirs(self.dir)
        self.argv = [os.path.join(BIN, "kestra-downloader"), "-Dir", os.path.join(self.dir, "dl") + "/",
                     "-HttpUrl", url, "-Torrent", "task.torrent", "-LocalIp", self.ip,
                     "-DownloadLimit", "1000000", "-UploadLimit", str(upload)]
        self.lines = queue.Queue()
        self.started = self.done = None
        self.proc = None
        self.asked = 0.0

    def start(self):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(self.argv, cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put((time.monotonic(), raw.decode("latin-1").strip()))
        self.lines.put((time.monotonic(), None))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def poll(self):
        """Reads what came; done is the first "stat" reply with IncompleteByte=0."""
        while True:
            try:
                at, line = self.lines.get_nowait()
            except queue.Empty:
                return
            if line is None:
                if self.done is None:
                    raise SystemExit(f"{self.name} ended before completing")
                return
            if "]Error=" in line:
                raise SystemExit(f"{self.name} reported {line}")
            if self.done is None and (line.endswith("]IncompleteByte=0") or "P2PState=15" in line):
                self.done = at

    def ask(self, selector, key):
        """get SELECTOR -> the number of the KEY= line (lines read meanwhile are dropped)."""
        self.send("get " + selector)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                _, line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None:
                break
            if "]" + key + "=" in line:
                return float(line.split("=", 1)[1])
        raise SystemExit(f"{self.name}: no answer to get {selector}")

    def quit(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.send("quit")
            except (BrokenPipeError, ValueError):
                pass

    def reap(self):
        if self.proc is None:
            return
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def cpu_times():
    """(idle, total) jiffies of the whole machine."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return fields[3] + fields[4], sum(fields[:8])


def arrival_offsets(n, arrival):
    if arrival == "flash":
        return [0.0] * n
    return [-ARRIVAL_MEAN_S * math.log(1 - i / n) for i in range(n)]


def nearest_rank(sorted_values, fraction):
    return sorted_values[max(0, math.ceil(fraction * len(sorted_values)) - 1)]


def one_run(work, www, src, tracker, case, arrival, run):
    n, f, c, upload = case
    base = os.path.join(work, f"n{n}-{arrival}-{run}")
    os.makedirs(base)
    nginx, port = start_nginx(base, www)
    relay = Relay(port, c)
    url = f"http://{RELAY_IP}:{relay.port}/task"
    cores = [Core(i, base, url, upload) for i in range(n)]
    cdn = None
    try:
        offsets = arrival_offsets(n, arrival)
        idle0, total0 = cpu_times()
        t0 = time.monotonic()
        waiting = list(zip(offsets, cores))
        end = t0 + DEADLINE_S
        while waiting or any(p.done is None for p in cores):
            now = time.monotonic()
            if now > end:
                raise SystemExit(f"n={n} {arrival}: not complete in time")
            while waiting and now - t0 >= waiting[0][0]:
                waiting.pop(0)[1].start()
            for p in cores:
                if p.proc is not None and p.done is None:
                    if now - p.asked >= POLL_S:
                        p.send("stat")
                        p.asked = now
                    p.poll()
            time.sleep(0.02)
        t_last = max(p.done for p in cores)
        idle1, total1 = cpu_times()
        first_start = min(p.started for p in cores)
        spread = max(p.started for p in cores) - first_start
        from_peers = sum(p.ask("cp2pdbs", "CurrentP2pDownloadBytes") for p in cores)
        datagrams = tracker.datagrams_between(first_start, t_last)
    finally:
        for p in cores:
            p.quit()
        for p in cores:
            p.reap()
        cdn = relay.stop()
        nginx.terminate()
        nginx.wait()
    for p in cores:
        if subprocess.run(["cmp", "-s", src, os.path.join(p.dir, "dl", "game.pak")]).returncode != 0:
            raise SystemExit(f"n={n} {arrival}: {p.name} differs from the source")
    if cdn is None:
        raise SystemExit("the relay did not say what it sent")
    times = sorted(p.done - first_start for p in cores)
    last = times[-1]
    figures = {
        "first": times[0], "p50": nearest_rank(times, 0.5), "p90": nearest_rank(times, 0.9), "last": last,
        "cdn_over_f": cdn / f, "share": from_peers / (n * f),
        "tracker_dps": datagrams / max(last, 1e-9),
        "idle": (idle1 - idle0) / max(total1 - total0, 1),
    }
    with open("/proc/loadavg") as lf:
        load = lf.read().split()[0]
    print(f"RUN n={n} arrival={arrival} run={run + 1} started_within={spread:.2f}s "
          + " ".join(f"{k}={v:.3f}" if k in ("cdn_over_f", "share", "idle") else f"{k}={v:.2f}"
                     for k, v in figures.items())
          + f" load={load}", flush=True)
    if not KEEP:
        shutil.rmtree(base, ignore_errors=True)
    return figures


KEEP = bool(os.environ.get("KEEP"))


def prepare_case(work, tracker, case):
    """The task of a case: its source file and the server tree; (src, www)."""
    n, f, c, upload = case
    src_dir, www = os.path.join(work, f"src{n}"), os.path.join(work, f"www{n}")
    os.makedirs(src_dir)
    os.makedirs(www)
    src = os.path.join(src_dir, "game.pak")
    with open("/dev/urandom", "rb") as r, open(src, "wb") as w:
        w.write(r.read(f))
    # The torrent names no CDN: each run's -HttpUrl (the relay) is it.
    subprocess.run([os.path.join(BIN, "kestra-seed"), "make", "--files", src_dir, "--block-size",
                    str(BLOCK), "--out", os.path.join(www, "task"), "--torrent", "task.torrent",
                    "--tracker", f"127.0.0.1:{tracker.port}"], check=True, stdout=subprocess.DEVNULL)
    return src, www


def run_case(work, tracker, case, arrivals, runs):
    """Runs a case with real cores; prints each run and the medians; {arrival: medians}."""
    n, f, c, upload = case
    src, www = prepare_case(work, tracker, case)
    u = upload * 1024
    bound = t_min(n, f, c, u)
    print(f"case n={n} F={f / MB:.2f} MB ({f // MIB} MiB) C={c / MB:.1f} MB/s U={upload} (u={u / MB:.3f} MB/s): "
          f"T_min={bound:.1f}s, without peers N*F/C={n * f / c:.1f}s", flush=True)
    out = {}
    for arrival in arrivals:
        results = [one_run(work, www, src, tracker, case, arrival, k) for k in range(runs)]
        med = {k: statistics.median(r[k] for r in results) for k in results[0]}
        line = (f"PATCHDAY n={n} arrival={arrival} runs={runs} first={med['first']:.2f} p50={med['p50']:.2f} "
                f"p90={med['p90']:.2f} last={med['last']:.2f}")
        if arrival == "flash":
            line += f" t_min={bound:.2f} last_over_t_min={med['last'] / bound:.2f}"
        line += (f" no_peers={n * f / c:.2f} cdn_over_f={med['cdn_over_f']:.3f} share={med['share']:.3f} "
                 f"tracker_dps={med['tracker_dps']:.1f} idle={med['idle']:.3f}")
        print(line, flush=True)
        out[arrival] = med
    shutil.rmtree(os.path.dirname(src), ignore_errors=True)
    shutil.rmtree(www, ignore_errors=True)
    return out


def main():
    work = tempfile.mkdtemp(prefix="kestra-bench-patchday.")
    tracker = None
    try:
        tracker = Tracker(work)
        print(f"work folder {work}; {RUNS} run(s) per case; arrivals {','.join(ARRIVALS)}", flush=True)
        for case in selected_cases():
            n, f, c, upload = case
            bound = t_min(n, f, c, upload * 1024)
            for arrival, med in run_case(work, tracker, case, ARRIVALS, RUNS).items():
                if arrival == "flash":
                    print(f"RESULT name=patchday n={n} ours={med['last']:.2f} ref={bound:.2f} "
                          f"ratio={med['last'] / bound:.2f} cdn_over_f={med['cdn_over_f']:.3f} "
                          f"share={med['share']:.3f}", flush=True)
                else:
                    print(f"RESULT name=patchday-curve n={n} ours={med['last']:.2f} "
                          f"cdn_over_f={med['cdn_over_f']:.3f} share={med['share']:.3f}", flush=True)
        with open("/proc/loadavg") as f:
            print("load average:", " ".join(f.read().split()[:3]))
    finally:
        if tracker:
            tracker.stop()
        if KEEP:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
