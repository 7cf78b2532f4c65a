"""Download benchmark driver: see bench/download/run."""
import hashlib
import os
import queue
import resource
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


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def peak_kib(path):
    """The peak resident memory /usr/bin/time wrote to path (KiB)."""
    with open(path) as f:
        return int(f.read().split()[-1])


def timed(argv, work, **kw):
    mem = os.path.join(work, "ref.mem")
    cpu0, t0 = child_cpu(), time.monotonic()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", mem] + argv, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    secs = time.monotonic() - t0
    return secs, child_cpu() - cpu0, secs, peak_kib(mem)


SHA_TOOL = os.path.join(os.path.dirname(BIN), "bench", "kestra_bench_sha256")
# How often the updater asks for the written prefix while a package downloads
# (DownloadFlowOptions::written_prefix_interval_ms).
PREFIX_INTERVAL_S = 0.1


def run_core(work, port, task, out, follow=None):
    """Runs the core on a task; returns (seconds until every byte is verified
    and on disk, CPU seconds, seconds until state 15, peak resident KiB).

    The data's end is the arrival of the first "stat" reply whose
    IncompleteByte (total minus the bytes of blocks on disk) is 0; "stat" is
    asked every 50 ms. State 15 comes as its own "P2PState" line.

    With follow (a dict), the updater's hash runs beside the download as in
    the updater: the written prefix ("get wpb 0") is asked every 100 ms and
    handed to kestra_bench_sha256 --follow, which is told at state 15 that
    the download is complete; follow gets the seconds from state 15 to the
    digest ("left") and the digest."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    mem = os.path.join(work, "core.mem")
    argv = ["/usr/bin/time", "-f", "%M", "-o", mem, os.path.join(BIN, "kestra-downloader"), "-Dir", out + "/", "-HttpUrl",
            f"http://127.0.0.1:{port}/{task}", "-Torrent", "task.torrent", "-HttpThread", "4",
            "-DownloadLimit", "1000000", "-UploadLimit", "1000000", "-LocalIp", "127.0.0.1"]
    cpu0, t0 = child_cpu(), time.monotonic()
    core = subprocess.Popen(argv, cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    follower = None
    if follow is not None:
        follower = subprocess.Popen([SHA_TOOL, "--follow", os.path.join(out, "game.pak")], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()

    def reader():
        for raw in core.stdout:
            lines.put((time.monotonic(), raw.decode("latin-1").strip()))
        lines.put((time.monotonic(), None))

    threading.Thread(target=reader, daemon=True).start()
    data_done = state15 = None
    asked = asked_prefix = 0.0
    while True:
        now = time.monotonic()
        if data_done is None and now - asked >= 0.05:
            core.stdin.write(b"stat\n")
            core.stdin.flush()
            asked = now
        if follower is not None and state15 is None and now - asked_prefix >= PREFIX_INTERVAL_S:
            core.stdin.write(b"get wpb 0\n")
            core.stdin.flush()
            asked_prefix = now
        try:
            at, line = lines.get(timeout=0.05)
        except queue.Empty:
            continue
        if line is None:
            break
        if line.endswith("]IncompleteByte=0") and data_done is None:
            data_done = at - t0
        if follower is not None and state15 is None and "]WrittenPrefixByte=" in line:
            follower.stdin.write(line.split("=", 1)[1] + "\n")
            follower.stdin.flush()
        if "P2PState=15" in line and state15 is None:
            state15 = at - t0
            if data_done is None:
                data_done = state15
            core.stdin.write(b"quit\n")
            core.stdin.flush()
            if follower is not None:
                digest, err = follower.communicate()
                follow["left"] = time.monotonic() - at
                follow["digest"] = digest.split()[0] if digest else ""
                follow["hashed"] = err.strip()
        if "P2PState=17" in line:
            break
        if "]Error=" in line:
            core.kill()
            if follower is not None:
                follower.kill()
            raise SystemExit("core reported " + line)
    core.wait()
    if state15 is None:
        if follower is not None:
            follower.kill()
        raise SystemExit("core ended without completing")
    return data_done, child_cpu() - cpu0, state15, peak_kib(mem)


def main():
    if shutil.which("aria2c") is None:
        print("aria2c is missing: run scripts/install-deps", file=sys.stderr)
    work = tempfile.mkdtemp(prefix="kestra-bench-download.")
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
            for task, block in (("t1m", MIB), ("t64k", 65536)):
                subprocess.run([os.path.join(BIN, "kestra-seed"), "make", "--files", src, "--block-size",
                                str(block), "--out", os.path.join(www, task), "--torrent", "task.torrent",
                                "--cdn", f"http://127.0.0.1:{port}/{task}"], check=True, stdout=subprocess.DEVNULL)
            url = f"http://127.0.0.1:{port}/t1m/game.pak"
            size = SIZE_MB * MIB
            best = {}
            cpu = {}
            at15 = {}
            peak = {}
            followed = {}  # the best overlapped run: state 15 + the hash left after it
            # Round 0 is a warm-up, not counted: the first writer of a fresh
            # 1 GiB of page cache pays for reclaiming it.
            for rnd in range(ROUNDS + 1):
                follow = {}
                runs = [("ours", lambda: run_core(work, port, "t1m", os.path.join(work, "o1"))),
                        ("ours+sha", lambda: run_core(work, port, "t1m", os.path.join(work, "o3"), follow)),
                        ("ours64k", lambda: run_core(work, port, "t64k", os.path.join(work, "o2"))),
                        ("curl", lambda: timed(["curl", "-s", "-o", os.path.join(work, "c.pak"), url], work))]
                if shutil.which("aria2c"):
                    runs.insert(1, ("aria2c", lambda: timed(
                        ["aria2c", "-q", "-x4", "-s4", "-k1M", "--allow-overwrite=true", "--file-allocation=none",
                         "-d", work, "-o", "a.pak", url], work)))
                if rnd % 2:
                    runs.reverse()
                for name, fn in runs:
                    secs, c, s15, kib = fn()
                    if rnd == 0:
                        continue
                    extra = f"  state 15 at {s15:.2f}s" if name.startswith("ours") else ""
                    if name == "ours+sha":
                        extra += f"  sha256 left {follow['left']:.2f}s ({follow['hashed']})"
                        if not followed or s15 + follow["left"] < followed["total"]:
                            followed = {"total": s15 + follow["left"], "left": follow["left"],
                                        "state15": s15, "digest": follow["digest"]}
                    print(f"round {rnd}: {name:8s} {secs:7.2f}s  {size / secs / 1e6:7.1f} MB/s  cpu {c:.2f}s"
                          f"  peak {kib / 1024:.1f} MiB{extra}", flush=True)
                    peak[name] = max(peak.get(name, 0), kib)
                    if name not in best or secs < best[name]:
                        best[name], cpu[name], at15[name] = secs, c, s15
            for out in ("o1", "o2", "o3"):
                same = subprocess.run(["cmp", "-s", os.path.join(src, "game.pak"),
                                       os.path.join(work, out, "game.pak")]).returncode == 0
                print(f"{out}: identical to the source: {'yes' if same else 'NO'}")
            # The updater's package check, on the file the core just wrote.
            sha_best = None
            for _ in range(max(ROUNDS, 1)):
                t0 = time.monotonic()
                done = subprocess.run([os.path.join(os.path.dirname(BIN), "bench", "kestra_bench_sha256"),
                                       os.path.join(work, "o1", "game.pak")], check=True, capture_output=True, text=True)
                secs = time.monotonic() - t0
                sha_best = secs if sha_best is None or secs < sha_best else sha_best
            expected = hashlib.sha256()
            with open(os.path.join(src, "game.pak"), "rb") as f:
                for piece in iter(lambda: f.read(MIB), b""):
                    expected.update(piece)
            right = done.stdout.split()[0] == expected.hexdigest()
            print(f"sha256 of the download: {sha_best:.2f}s  {size / sha_best / 1e6:7.1f} MB/s  "
                  f"({'right' if right else 'WRONG'} digest)")
            right_followed = followed["digest"] == expected.hexdigest()
            print(f"sha256 following the download: {followed['left']:.2f}s left after state 15 "
                  f"({'right' if right_followed else 'WRONG'} digest)")
        finally:
            nginx.terminate()
            nginx.wait()
        gib = size / (1 << 30)
        with open("/proc/loadavg") as f:
            print("load average:", " ".join(f.read().split()[:3]))
        ratio = best["aria2c"] / best["ours"] if "aria2c" in best else float("nan")
        ratio15 = best["aria2c"] / at15["ours"] if "aria2c" in best else float("nan")
        print(f"ours (1 MiB blocks): last byte on disk {best['ours']:.2f}s, state 15 {at15['ours']:.2f}s "
              f"(+{(at15['ours'] - best['ours']) * 1000:.0f} ms)")
        after_share = sha_best / at15["ours"]
        left_share = followed["left"] / at15["ours"]
        overlap_cost = (followed["total"] - at15["ours"]) / at15["ours"]
        print(f"sha256 check, hashed after the download: +{after_share * 100:.1f}% of the time to state 15; "
              f"following the download: {followed['left']:.2f}s left = +{left_share * 100:.1f}%, "
              f"state 15 + left {followed['total']:.2f}s against {at15['ours']:.2f}s without hashing "
              f"= {overlap_cost * 100:+.1f}% (goal <= +10%)")
        print(f"time to state 15: aria2c / ours = {ratio15:.2f} (goal >= 1.3), "
              f"curl / ours = {best['curl'] / at15['ours']:.2f} (goal >= 1.1)")
        print("peak resident memory: " + ", ".join(f"{n} {k / 1024:.1f} MiB" for n, k in peak.items()) +
              f" (goal for ours: <= 2x aria2c = {2 * peak.get('aria2c', 0) / 1024:.1f} MiB)")
        print(f"RESULT name=download ours={best['ours']:.2f} ref={best.get('aria2c', float('nan')):.2f} "
              f"ratio={ratio:.2f} ratio_curl={best['curl'] / best['ours']:.2f} "
              f"cpu_s_per_gib={cpu['ours'] / gib:.2f} ours_64k={best['ours64k']:.2f} "
              f"ratio_64k={(best['aria2c'] / best['ours64k']) if 'aria2c' in best else float('nan'):.2f} "
              f"cpu_s_per_gib_64k={cpu['ours64k'] / gib:.2f} ours_state15={at15['ours']:.2f} "
              f"sha256_s={sha_best:.2f} sha256_share={sha_best / best['ours']:.3f} "
              f"sha256_left_s={followed['left']:.2f} sha256_left_share={left_share:.3f} "
              f"sha256_overlap_cost={overlap_cost:.3f} ours_sha_state15={followed['state15']:.2f} "
              f"ratio_state15={ratio15:.2f} ratio_curl_state15={best['curl'] / at15['ours']:.2f} "
              f"peak_mib={peak['ours'] / 1024:.1f} peak_mib_aria2c={peak.get('aria2c', 0) / 1024:.1f} "
              f"peak_mib_curl={peak['curl'] / 1024:.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
