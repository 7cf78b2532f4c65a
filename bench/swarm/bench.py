"""Swarm benchmark driver: see bench/swarm/run."""
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.dont_write_bytecode = True  # no compiled Python in the tree
from loopback_nginx import sent_bytes, start_nginx  # noqa: E402

BIN, SIZE_MB, ONLY = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
MIB = 1 << 20
LEECHERS = 8
# The swarm scenario once per count of leechers (LEECHERS="2 4 8"); the
# RESULT line is the one of eight leechers, or of the largest count run.
SWARM_COUNTS = sorted({int(n) for n in os.environ.get("LEECHERS", str(LEECHERS)).split() if 0 < int(n) <= 64}) or [LEECHERS]
LIMITS = ["-DownloadLimit", "1000000", "-UploadLimit", "1000000"]
# A bound for a hung run, not a measure.
DEADLINE_S = 1800
CPU = {}  # scenario -> CPU seconds of its cores (seeders, then leechers)


class Tracker:
    def __init__(self, work):
        self.log = open(os.path.join(work, "tracker.out"), "w")
        self.proc = subprocess.Popen([os.path.join(BIN, "kestra-tracker"), "--bind", "127.0.0.1", "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            raise SystemExit("kestra-tracker did not start: " + line)
        self.port = int(m.group(1))
        threading.Thread(target=self._copy, daemon=True).start()

    def _copy(self):
        for line in self.proc.stdout:
            self.log.write(line)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Core:
    """A core on its console: commands on standard input, lines on standard output."""

    def __init__(self, name, work, url, extra=()):
        self.name = name
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.argv = [os.path.join(BIN, "kestra-downloader"), "-Dir", os.path.join(self.dir, "dl") + "/",
                     "-HttpUrl", url, "-Torrent", "task.torrent", "-LocalIp", "127.0.0.1", *LIMITS, *extra]
        self.lines = queue.Queue()
        self.started = self.done = None
        self.proc = None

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
        """Reads what came; sets done at the first sign of completion.
        The data's end is the first "stat" reply with IncompleteByte=0 (the
        completion check that sets state 15 runs once a second)."""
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

    def cpu_seconds(self):
        """User and system CPU time of the core so far (all its threads)."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def quit(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.send("quit")
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_all(cores, what):
    end = time.monotonic() + DEADLINE_S
    asked = 0.0
    while any(c.done is None for c in cores):
        if time.monotonic() > end:
            raise SystemExit(what + ": not complete in time")
        now = time.monotonic()
        if now - asked >= 0.1:
            for c in cores:
                if c.done is None:
                    c.send("stat")
            asked = now
        for c in cores:
            c.poll()
        time.sleep(0.01)


def place(src, core):
    os.makedirs(os.path.join(core.dir, "dl"), exist_ok=True)
    shutil.copyfile(src, os.path.join(core.dir, "dl", "game.pak"))


def same(src, core):
    return subprocess.run(["cmp", "-s", src, os.path.join(core.dir, "dl", "game.pak")]).returncode == 0


def scenario(work, www, src, name, rate, seeders, leechers, extra=()):
    """Runs seeders (complete at start) and then leechers started together;
    returns (leechers, seconds from their start, CDN bytes they caused)."""
    base = os.path.join(work, name)
    os.makedirs(base)
    log = os.path.join(base, "access.log")
    nginx, port = start_nginx(base, www, f"limit_rate {rate};" if rate else "", log)
    url = f"http://127.0.0.1:{port}/task"
    all_cores = []
    try:
        seeds = [Core(f"seed{i}", base, url, extra) for i in range(seeders)]
        for s in seeds:
            place(src, s)
            s.start()
        all_cores += seeds
        wait_all(seeds, name + " seeders")
        before = sent_bytes(log)
        peers = [Core(f"leech{i}", base, url, extra) for i in range(leechers)]
        all_cores += peers
        t0 = time.monotonic()
        for p in peers:
            p.start()
        wait_all(peers, name)
        from_peers = [p.ask("cp2pdbs", "CurrentP2pDownloadBytes") for p in peers]
        # CPU seconds of every core, seeders first: on a shared machine the
        # elapsed time follows the load, the CPU time much less.
        CPU[name] = [c.cpu_seconds() for c in all_cores]
        for p in peers:
            if not same(src, p):
                raise SystemExit(f"{name}: {p.name} differs from the source")
    finally:
        for c in all_cores:
            c.quit()
        nginx.terminate()
        nginx.wait()
    return peers, t0, sent_bytes(log) - before, from_peers


def timed_curl(url, out):
    t0 = time.monotonic()
    subprocess.run(["curl", "-s", "-o", out, url], check=True)
    return time.monotonic() - t0


def main():
    work = tempfile.mkdtemp(prefix="kestra-bench-swarm.")
    tracker = None
    size = SIZE_MB * MIB
    try:
        src_dir, www = os.path.join(work, "src"), os.path.join(work, "www")
        os.makedirs(src_dir)
        os.makedirs(www)
        src = os.path.join(src_dir, "game.pak")
        print(f"building a {SIZE_MB} MiB file in {work} ...", flush=True)
        with open("/dev/urandom", "rb") as r, open(src, "wb") as w:
            for _ in range(SIZE_MB):
                w.write(r.read(MIB))
        tracker = Tracker(work)
        # The torrent names no CDN: each run's -HttpUrl (its own nginx) is it.
        subprocess.run([os.path.join(BIN, "kestra-seed"), "make", "--files", src_dir, "--block-size", str(MIB),
                        "--out", os.path.join(www, "task"), "--torrent", "task.torrent",
                        "--tracker", f"127.0.0.1:{tracker.port}"], check=True, stdout=subprocess.DEVNULL)
        results = []

        if "swarm" in ONLY:
            counted = LEECHERS if LEECHERS in SWARM_COUNTS else SWARM_COUNTS[-1]
            for count in SWARM_COUNTS:
                peers, t0, cdn, from_peers = scenario(work, www, src, f"swarm{count}", "2000000", 1, count)
                times = sorted(p.done - t0 for p in peers)
                for p in peers:
                    print(f"swarm: {p.name} complete at {p.done - t0:7.2f}s", flush=True)
                share = sum(from_peers) / (count * size)
                print(f"swarm: bytes from peers {sum(from_peers) / MIB:.1f} MiB of {count * SIZE_MB} MiB, "
                      f"CDN sent {cdn / MIB:.1f} MiB", flush=True)
                with open("/proc/loadavg") as f:
                    load = f.read().split()[0]
                # One line per count for the plots of bench/run all.
                print(f"SWARM leechers={count} share={share:.3f} first={times[0]:.2f} "
                      f"mean={sum(times) / len(times):.2f} last={times[-1]:.2f} cdn_mib={cdn / MIB:.1f} "
                      f"load={load}", flush=True)
                if count == counted:
                    results.append(f"RESULT name=swarm ours={share:.3f} ref=0.80 ratio={share / 0.80:.2f} "
                                   f"first={times[0]:.2f} last={times[-1]:.2f} "
                                   f"last_over_first={times[-1] / times[0]:.2f} leechers={count}")

        if "flash" in ONLY:
            peers, t0, cdn, from_peers = scenario(work, www, src, "flash", "8000000", 0, LEECHERS)
            times = sorted(p.done - t0 for p in peers)
            factor = cdn / size
            print(f"flash: CDN sent {cdn / MIB:.1f} MiB for a {SIZE_MB} MiB task, peers gave "
                  f"{sum(from_peers) / MIB:.1f} MiB; first {times[0]:.2f}s last {times[-1]:.2f}s", flush=True)
            results.append(f"RESULT name=flash ours={factor:.2f} ref=8.00 ratio={8.0 / factor:.2f}")

        if "link" in ONLY:
            peers, t0, cdn, from_peers = scenario(work, www, src, "link", None, 1, 1, ("-HttpThread", "0"))
            secs = peers[0].done - t0
            ours = size / secs / 1e6
            base = os.path.join(work, "curl")
            os.makedirs(base)
            nginx, port = start_nginx(base, www)
            try:
                curl_s = min(timed_curl(f"http://127.0.0.1:{port}/task/game.pak", os.path.join(base, "c.pak"))
                             for _ in range(2))
            finally:
                nginx.terminate()
                nginx.wait()
            ref = size / curl_s / 1e6
            seeder_cpu, leecher_cpu = CPU["link"]
            print(f"link: leecher {secs:.2f}s {ours:.1f} MB/s ({from_peers[0] / MIB:.1f} MiB from the peer, "
                  f"CDN {cdn} bytes); curl {curl_s:.2f}s {ref:.1f} MB/s; CPU seconds: seeder {seeder_cpu:.2f} "
                  f"(its start-up check included), leecher {leecher_cpu:.2f}", flush=True)
            results.append(f"RESULT name=link ours={ours:.1f} ref={ref:.1f} ratio={ours / ref:.2f}")

        with open("/proc/loadavg") as f:
            print("load average:", " ".join(f.read().split()[:3]))
        for r in results:
            print(r)
    finally:
        if tracker:
            tracker.stop()
        if os.environ.get("KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


main()
