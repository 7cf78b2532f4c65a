"""Throughput against round-trip time: see bench/latency/run."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.dont_write_bytecode = True  # no compiled Python in the tree
from loopback_nginx import start_nginx  # noqa: E402

BUILD, SIZE_MB, RTTS = sys.argv[1], int(sys.argv[2]), [int(x) for x in sys.argv[3].split()]
BIN = os.path.join(BUILD, "bin")
RELAY = os.path.join(BUILD, "tests", "kestra_latency_relay")
MIB = 1 << 20


def start_relay(target, rtt):
    relay = subprocess.Popen([RELAY, str(target), str(rtt // 2), "0"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    words = relay.stdout.readline().split()
    if len(words) != 2 or words[0] != "PORT":
        raise SystemExit("the relay did not start")
    return relay, int(words[1])


def run_core(work, url, out):
    """Seconds until state 15 (every block verified and on disk)."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    argv = [os.path.join(BIN, "kestra-downloader"), "-Dir", out + "/", "-HttpUrl", url, "-Torrent",
            "task.torrent", "-HttpThread", "4", "-DownloadLimit", "1000000", "-UploadLimit", "1000000", "-LocalIp", "127.0.0.1"]
    t0 = time.monotonic()
    core = subprocess.Popen(argv, cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    done = None
    for raw in core.stdout:
        line = raw.decode("latin-1").strip()
        if "P2PState=15" in line and done is None:
            done = time.monotonic() - t0
            core.stdin.write(b"quit\n")
            core.stdin.flush()
        if "]Error=" in line:
            core.kill()
            raise SystemExit("core reported " + line)
    core.wait()
    if done is None:
        raise SystemExit("core ended without completing")
    return done


def main():
    work = tempfile.mkdtemp(prefix="kestra-bench-latency.")
    relays = []
    try:
        src, www = os.path.join(work, "src"), os.path.join(work, "www")
        os.makedirs(src)
        os.makedirs(www)
        with open("/dev/urandom", "rb") as r, open(os.path.join(src, "game.pak"), "wb") as w:
            for _ in range(SIZE_MB):
                w.write(r.read(MIB))
        nginx, port = start_nginx(work, www)
        size = SIZE_MB * MIB
        results = []
        try:
            for rtt in RTTS:
                relay, rport = start_relay(port, rtt)
                relays.append(relay)
                task = f"t{rtt}"
                subprocess.run([os.path.join(BIN, "kestra-seed"), "make", "--files", src, "--block-size",
                                "262144", "--out", os.path.join(www, task), "--torrent", "task.torrent",
                                "--cdn", f"http://127.0.0.1:{rport}/{task}"], check=True, stdout=subprocess.DEVNULL)
                out = os.path.join(work, "out")
                ours = run_core(work, f"http://127.0.0.1:{rport}/{task}", out)
                same = subprocess.run(["cmp", "-s", os.path.join(src, "game.pak"),
                                       os.path.join(out, "game.pak")]).returncode == 0
                t0 = time.monotonic()
                subprocess.run(["curl", "-s", "-o", os.path.join(work, "c.pak"),
                                f"http://127.0.0.1:{rport}/{task}/game.pak"], check=True)
                ref = time.monotonic() - t0
                print(f"rtt {rtt:4d} ms: ours {size / ours / 1e6:7.1f} MB/s ({ours:6.2f}s)   "
                      f"curl {size / ref / 1e6:7.1f} MB/s ({ref:6.2f}s)   identical: {'yes' if same else 'NO'}",
                      flush=True)
                results.append((rtt, size / ours / 1e6, size / ref / 1e6, ours, ref))
                relay.stdin.close()
                relay.wait()
        finally:
            nginx.terminate()
            nginx.wait()
        with open("/proc/loadavg") as f:
            print("load average:", " ".join(f.read().split()[:3]))
        # The headline figures are those at a 100 ms round trip (else the longest).
        head = next((r for r in results if r[0] == 100), results[-1])
        print(f"RESULT name=latency ours={head[3]:.2f} ref={head[4]:.2f} ratio={head[4] / head[3]:.2f} "
              f"at_rtt_ms={head[0]} rtt_ms=" + ",".join(str(r[0]) for r in results) +
              " ours_mb_s=" + ",".join(f"{r[1]:.1f}" for r in results) +
              " curl_mb_s=" + ",".join(f"{r[2]:.1f}" for r in results))
    finally:
        for relay in relays:
            if relay.poll() is None:
                relay.kill()
        shutil.rmtree(work, ignore_errors=True)


main()
