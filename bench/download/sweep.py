"""Download throughput against the number of HTTP threads and the block size:
see bench/download/sweep."""
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.dont_write_bytecode = True  # no compiled Python in the tree
from loopback_nginx import start_nginx  # noqa: E402

BIN, SIZE_MB, ROUNDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
MIB = 1 << 20
# Bounds for the settings a caller may give: the core takes at most 64 HTTP
# threads, aria2c at most 16 connections per server.
THREADS = [int(n) for n in os.environ.get("THREADS", "1 2 4 8").split() if 0 < int(n) <= 64]
BLOCKS_KIB = [int(n) for n in os.environ.get("BLOCKS_KIB", "256 1024 4096").split() if 16 <= int(n) <= 65536]
# A bound for a hung run, not a measure.
DEADLINE_S = 600


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def run_core(work, port, task, threads):
    """Returns (seconds until every byte is verified and on disk, seconds until state 15).

    The data's end is the first "stat" reply (asked every 50 ms) whose
    IncompleteByte is 0; state 15 comes as its own "P2PState" line."""
    out = os.path.join(work, "ours")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    argv = [os.path.join(BIN, "kestra-downloader"), "-Dir", out + "/", "-HttpUrl", f"http://127.0.0.1:{port}/{task}",
            "-Torrent", "task.torrent", "-HttpThread", str(threads), "-DownloadLimit", "1000000",
            "-UploadLimit", "1000000", "-LocalIp", "127.0.0.1"]
    t0 = time.monotonic()
    core = subprocess.Popen(argv, cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    lines = queue.Queue()

    def reader():
        for raw in core.stdout:
            lines.put((time.monotonic(), raw.decode("latin-1").strip()))
        lines.put((time.monotonic(), None))

    threading.Thread(target=reader, daemon=True).start()
    data_done = state15 = None
    asked = 0.0
    try:
        while time.monotonic() - t0 < DEADLINE_S:
            now = time.monotonic()
            if data_done is None and now - asked >= 0.05:
                core.stdin.write(b"stat\n")
                core.stdin.flush()
                asked = now
            try:
                at, line = lines.get(timeout=0.05)
            except queue.Empty:
                continue
            if line is None:
                break
            if "]Error=" in line:
                raise SystemExit("core reported " + line)
            if line.endswith("]IncompleteByte=0") and data_done is None:
                data_done = at - t0
            if "P2PState=15" in line and state15 is None:
                state15 = at - t0
                data_done = data_done if data_done is not None else state15
                core.stdin.write(b"quit\n")
                core.stdin.flush()
            if "P2PState=17" in line:
                break
    finally:
        if core.poll() is None:
            try:
                core.wait(timeout=60)
            except subprocess.TimeoutExpired:
                core.kill()
                core.wait()
    if state15 is None:
        raise SystemExit("core ended without completing")
    return data_done, state15


def run_aria2c(work, url, connections):
    t0 = time.monotonic()
    subprocess.run(["aria2c", "-q", f"-x{connections}", f"-s{connections}", "-k1M", "--allow-overwrite=true",
                    "--file-allocation=none", "-d", work, "-o", "a.pak", url], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t0


def best_of(fn):
    runs = [fn() for _ in range(max(ROUNDS, 1))]
    return min(runs, key=lambda r: r[0] if isinstance(r, tuple) else r)


def main():
    if shutil.which("aria2c") is None:
        raise SystemExit("aria2c is missing: run scripts/install-deps")
    work = tempfile.mkdtemp(prefix="kestra-bench-sweep.")
    size = SIZE_MB * MIB
    try:
        src, www = os.path.join(work, "src"), os.path.join(work, "www")
        os.makedirs(src)
        os.makedirs(www)
        print(f"building a {SIZE_MB} MiB file in {work} ...", flush=True)
        with open("/dev/urandom", "rb") as r, open(os.path.join(src, "game.pak"), "wb") as w:
            for _ in range(SIZE_MB):
                w.write(r.read(MIB))
        nginx, port = start_nginx(work, www)
        try:
            for kib in sorted(set(BLOCKS_KIB) | {1024}):
                subprocess.run([os.path.join(BIN, "kestra-seed"), "make", "--files", src, "--block-size",
                                str(kib * 1024), "--out", os.path.join(www, f"t{kib}k"), "--torrent", "task.torrent",
                                "--cdn", f"http://127.0.0.1:{port}/t{kib}k"], check=True, stdout=subprocess.DEVNULL)
            url = f"http://127.0.0.1:{port}/t1024k/game.pak"
            # Not counted: the first writer of fresh page cache pays for reclaiming it.
            run_core(work, port, "t1024k", 4)
            run_aria2c(work, url, 4)

            def mbs(secs):
                return size / secs / 1e6

            for n in THREADS:
                ours, s15 = best_of(lambda: run_core(work, port, "t1024k", n))
                ref = best_of(lambda: run_aria2c(work, url, min(n, 16)))
                print(f"SWEEP kind=threads value={n} ours_s={ours:.2f} ours_mbs={mbs(ours):.1f} "
                      f"state15_s={s15:.2f} aria2c_s={ref:.2f} aria2c_mbs={mbs(ref):.1f} load={load()}", flush=True)
            ref = best_of(lambda: run_aria2c(work, url, 4))
            for kib in BLOCKS_KIB:
                ours, s15 = best_of(lambda: run_core(work, port, f"t{kib}k", 4))
                print(f"SWEEP kind=block value={kib} ours_s={ours:.2f} ours_mbs={mbs(ours):.1f} "
                      f"state15_s={s15:.2f} aria2c_s={ref:.2f} aria2c_mbs={mbs(ref):.1f} load={load()}", flush=True)
            same = subprocess.run(["cmp", "-s", os.path.join(src, "game.pak"),
                                   os.path.join(work, "ours", "game.pak")]).returncode == 0
            print(f"last download identical to the source: {'yes' if same else 'NO'}")
            if not same:
                raise SystemExit(1)
        finally:
            nginx.terminate()
            nginx.wait()
        print("load average:", load())
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
