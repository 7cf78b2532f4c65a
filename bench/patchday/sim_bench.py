"""Patch day simulated: see bench/patchday/sim_run."""
import os
import statistics
import subprocess
import sys
import tempfile
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no compiled Python in the tree
import bench as real  # noqa: E402  (reads the build folder from argv[1])

SIM = os.path.join(real.BUILD, "bench", "kestra-bench-patchday-sim")
MIB = 1 << 20

# The link model's constants for cores on one machine's loopback. Against
# the real run, peer latencies of 1-5 ms, CDN latencies of 1-5 ms and ticks
# of 10-50 ms move the simulated N=8 case by less than 5 %: they stay at
# the loopback's and the core's own. Checked against three real runs per
# case on a quiet machine, the last completion came within 3 % and the CDN
# bytes within 8 % at N=8, 32 and 100; the model makes somewhat more
# end-game copies than the cores' logs show (its uploads go block by block).
LOOPBACK = {"latency-ms": 1, "cdn-latency-ms": 1, "tracker-latency-ms": 1, "tick-ms": 10, "http-idle-ms": 100,
            "spread-s": 1}
CHECK_SEEDS = (1, 2, 3)

# Patch day at scale: a 256 MiB task in 1 MiB blocks, everybody within a
# second, 30 % behind NAT, a CDN of 10 Gbit/s, players with 32 Mbit/s up
# and 200 Mbit/s down, 25 ms to each other, 15 ms to the CDN, 25 ms to
# the tracker, a link lost once an hour, a fifth leaving at completion and
# the rest after 5 minutes of sharing. Links are capped at 50 (the user
# manager's own default) instead of the 256 the core's parameters give:
# a player's heap grows with its links (each link's record, about 300
# bytes, and a bitset per peer in the scheduler: --measure-scheduler below
# prints the scheduler's share), and with 256 a million players no longer
# fit in the machine's memory.
SCALE = {"task-mib": 256, "block-kib": 1024, "cdn-mbps": 1250, "upload-kbps": 4000, "download-mbps": 25,
         "nat": 0.3, "latency-ms": 25, "cdn-latency-ms": 15, "tracker-latency-ms": 25, "loss-per-hour": 1,
         "spread-s": 1, "leave-at-once": 0.2, "countdown-s": 300, "tick-ms": 10, "links": 50,
         "http-idle-ms": int(os.environ.get("SIM_HTTP_IDLE_MS", "100"))}


def simulate(options):
    argv = [SIM]
    for key, value in options.items():
        argv += ["--" + key, str(value)]
    out = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
    line = next((l for l in out.stdout.splitlines() if l.startswith("SIM ")), None)
    if line is None:
        raise SystemExit("the simulation printed nothing: " + " ".join(argv))
    print(line, flush=True)
    return {k: float(v) for k, v in (w.split("=", 1) for w in line.split()[1:])}


def check():
    runs = int(os.environ.get("CHECK_RUNS", "1"))
    work = tempfile.mkdtemp(prefix="kestra-bench-patchday-sim.")
    tracker = None
    try:
        tracker = real.Tracker(work)
        print(f"check: the cases with real cores ({runs} run(s) each, flash) and simulated "
              f"(median of seeds {','.join(map(str, CHECK_SEEDS))}); work folder {work}", flush=True)
        for case in real.selected_cases():
            n, f, c, upload = case
            ours = real.run_case(work, tracker, case, ["flash"], runs)["flash"]
            sims = [simulate({"players": n, "task-mib": f / MIB, "block-kib": real.BLOCK // 1024, "cdn-mbps": c / 1e6,
                              "upload-kbps": upload, "seed": seed, **LOOPBACK}) for seed in CHECK_SEEDS]
            last = statistics.median(s["last"] for s in sims)
            cdn = statistics.median(s["cdn_over_f"] for s in sims)
            share = statistics.median(s["share"] for s in sims)
            dps = statistics.median(s["tracker_dps"] for s in sims)
            print(f"CHECK n={n} real_last={ours['last']:.2f} sim_last={last:.2f} real_cdn_over_f={ours['cdn_over_f']:.3f} "
                  f"sim_cdn_over_f={cdn:.3f} real_share={ours['share']:.3f} sim_share={share:.3f} "
                  f"real_tracker_dps={ours['tracker_dps']:.1f} sim_tracker_dps={dps:.1f}", flush=True)
            print(f"RESULT name=patchday-check n={n} last_diff={(last - ours['last']) / ours['last']:+.3f} "
                  f"cdn_diff={(cdn - ours['cdn_over_f']) / ours['cdn_over_f']:+.3f}", flush=True)
    finally:
        if tracker:
            tracker.stop()
        if real.KEEP:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def scale():
    ns = [int(n) for n in os.environ.get("PATCHDAY_SIM_NS", "10000 100000").split()]
    if os.environ.get("PATCHDAY_SIM_MILLION") == "1" and 1000000 not in ns:
        ns.append(1000000)
    print("scale: " + " ".join(f"{k}={v}" for k, v in SCALE.items()), flush=True)
    out = subprocess.run([SIM, "--measure-scheduler", "1", "--task-mib", "256", "--block-kib", "1024"],
                         stdout=subprocess.PIPE, text=True).stdout
    print(out, end="", flush=True)
    for n in ns:
        s = simulate({"players": n, "seed": 1, **SCALE})
        minutes = s["wall_s"] / 60
        print(f"SCALE n={n} last={s['last']:.1f}s t_min={s['t_min']:.1f}s no_peers={s['no_peers']:.0f}s "
              f"cdn: {s['cdn_mbps']:.0f} MB/s on average, {s['cdn_peak_connections']:.0f} connections at most; "
              f"tracker: {s['tracker_dps']:.0f} datagrams/s received on average, {s['tracker_peak_dps']:.0f} in the busiest "
              f"second; {s['bytes_per_player']:.0f} bytes per player; wall {minutes:.1f} min", flush=True)
        if s["complete"] != 1:
            print(f"n={n}: not every player completed", flush=True)
        print(f"RESULT name=patchday-sim n={n} ratio={s['ratio']:.3f} cdn_over_f={s['cdn_over_f']:.3f} "
              f"minutes={minutes:.2f}", flush=True)


def main():
    if os.environ.get("SKIP_CHECK") != "1":
        check()
    scale()
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
