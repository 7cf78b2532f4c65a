"""bench/run all: runs every benchmark and writes docs/benchmarks.md.

Each benchmark prints its figures against a reference measured in the same
run; this harness keeps their whole output, the exact command, the machine,
the date and the load average of each, sets every figure beside its goal,
and draws with gnuplot (PNG files beside the page): apply and make time
against the package size, download throughput against the number of HTTP
threads and against the block size, and the swarm's share from peers and
completion times against the number of leechers, and patch day's last
completion against the number of players beside the bound of any schedule.

Sizes (environment): APPLY_SIZES and MAKE_SIZES (MB of sections, default
"100 200 400"), DOWNLOAD_MB (512), SWEEP_MB (256), THREADS ("1 2 4 8"),
BLOCKS_KIB ("256 1024 4096"), VERIFY_MB (1024), RESUME_MB (1024), SWARM_MB
(256), LEECHERS ("2 4 8"), ROUNDS (2), PATCHDAY_CASES ("8 32 100"), PATCHDAY_RUNS
(3), PATCHDAY_ARRIVAL ("flash,curve"), TRACKER_MEMBERS (1000000, the tracker's large swarm), CHECK_RUNS (1) and PATCHDAY_SIM_NS
("10000 100000") of patchday-sim, PATCHDAY_SIM_MILLION (0; 1 adds 10^6
simulated players). ONLY="apply,make,..." runs a subset
(the page then shows only those; with KEEP_OTHERS=1 it keeps the runs of the
other benchmarks from the page as it was, each with its own date and load).
NOTE adds a line under the header.
The quick benchmarks run first, then apply and make size by size; the page
is rewritten after every run.
"""
import datetime
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs")
PLOTS = os.path.join(DOCS, "benchmarks")
ROUNDS = os.environ.get("ROUNDS", "2")
SETTINGS = ("APPLY_SIZES", "MAKE_SIZES", "DOWNLOAD_MB", "SWEEP_MB", "THREADS", "BLOCKS_KIB", "VERIFY_MB",
            "RESUME_MB", "SWARM_MB", "LEECHERS", "ROUNDS", "PATCHDAY_CASES", "PATCHDAY_RUNS", "PATCHDAY_ARRIVAL",
            "TRACKER_MEMBERS", "ONLY", "KEEP_OTHERS")
BENCHMARKS = ("apply", "make", "download", "sweep", "verify", "resume", "swarm", "patchday", "patchday-sim", "tracker")


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Run:
    """One call of bench/run NAME: its command, output, date and load."""

    def __init__(self, name, command, out, date, load_before, load_after, env=None):
        self.name, self.command, self.out = name, command, out
        self.date, self.load_before, self.load_after = date, load_before, load_after
        self.env = env or {}
        self.machine = ""  # where it ran, when kept from an earlier page

    @staticmethod
    def execute(name, env):
        command = " ".join(f"{k}='{v}'" if " " in v else f"{k}={v}" for k, v in env.items())
        command += f" bench/run {name}"
        print(f"== {command}", flush=True)
        date, before = now(), loadavg()
        # ONLY and KEEP_OTHERS are this harness's: a benchmark that has an
        # ONLY of its own (swarm, tracker) must not read ours.
        inherited = {k: v for k, v in os.environ.items() if k not in ("ONLY", "KEEP_OTHERS")}
        p = subprocess.run([os.path.join(ROOT, "bench", "run"), name], env=dict(inherited, **env), cwd=ROOT,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        out = p.stdout
        if p.returncode != 0:
            out += f"\n(exit status {p.returncode})\n"
        print(out, flush=True)
        return Run(name, command, out, date, before, loadavg(), env)

    @property
    def load(self):
        return f"{self.load_before} → {self.load_after}"

    def lines(self, tag):
        """The key=value fields of every line that starts with TAG (RESULT, SWEEP, SWARM)."""
        found = []
        for line in self.out.splitlines():
            words = line.split()
            if words and words[0] == tag:
                found.append(dict(w.split("=", 1) for w in words[1:] if "=" in w))
        return found

    def result(self, name):
        for fields in self.lines("RESULT"):
            if fields.get("name") == name:
                return fields
        return None


def number(fields, key):
    try:
        value = float(fields[key])
    except (KeyError, TypeError, ValueError):
        return None
    return value if value == value else None  # nan counts as not measured


def install_gnuplot():
    """The plots need gnuplot from Debian; the harness installs it when missing."""
    if shutil.which("gnuplot") is not None:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for step in (["apt-get", "update", "-qq"],
                 ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "gnuplot-nox"]):
        subprocess.run(sudo + step, env=env, check=False)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                mem_kib = int(line.split()[1])
    return f"{os.cpu_count()} cores, {model}, {mem_kib / (1 << 20):.1f} GiB memory, Linux {platform.release()}"


# ---------------------------------------------------------------------------
# Goals: each row reads the figures of one run and says whether the goal is met.

def ratio_goal(goal, ours_label, ref_label, minimum, unit="s"):
    """A goal on the RESULT's ratio (reference time / ours)."""
    def check(fields):
        ratio = number(fields, "ratio")
        if ratio is None:
            return None
        figure = f"{ours_label} {fields.get('ours')} {unit}, {ref_label} {fields.get('ref')} {unit}"
        return goal, figure, f"{ratio:.2f}", ratio >= minimum
    return check


def download_goals(fields):
    rows = []
    s15 = number(fields, "ours_state15")
    if s15 is not None:
        aria, curl = number(fields, "ratio_state15"), number(fields, "ratio_curl_state15")
        if aria is not None:
            rows.append(("time to state 15 ≥ 1.3× aria2c -x4 -k1M",
                         f"ours {s15:.2f} s, aria2c {fields.get('ref')} s", f"{aria:.2f}", aria >= 1.3))
        if curl is not None:
            rows.append(("time to state 15 ≥ 1.1× curl", f"ours {s15:.2f} s, curl {s15 * curl:.2f} s",
                         f"{curl:.2f}", curl >= 1.1))
    else:
        ratio = number(fields, "ratio")
        if ratio is not None:
            rows.append(("last byte on disk ≥ 1.3× aria2c -x4 -k1M",
                         f"ours {fields.get('ours')} s, aria2c {fields.get('ref')} s", f"{ratio:.2f}", ratio >= 1.3))
    ours_mib, aria_mib = number(fields, "peak_mib"), number(fields, "peak_mib_aria2c")
    if ours_mib is not None and aria_mib:
        rows.append(("peak memory ≤ 2× aria2c's", f"ours {ours_mib:.1f} MiB = {ours_mib / aria_mib:.2f}× aria2c's {aria_mib:.1f} MiB",
                     f"{aria_mib / ours_mib:.2f}", ours_mib <= 2 * aria_mib))
    return rows


def swarm_goals(fields):
    rows = []
    share = number(fields, "ours")
    if share is not None:
        rows.append((f"share from peers ≥ 0.90 ({fields.get('leechers', '8')} leechers)",
                     f"{share:.3f} of the leechers' bytes, field reference 0.80",
                     f"{share / 0.80:.2f}", share >= 0.90))
    spread = number(fields, "last_over_first")
    if spread is not None:
        rows.append(("last leecher within 1.5× of the first", f"first {fields.get('first')} s, last "
                     f"{fields.get('last')} s", f"{spread:.2f}", spread <= 1.5))
    return rows


def flash_goal(fields):
    factor = number(fields, "ours")
    if factor is None:
        return None
    return ("flash crowd: CDN bytes ≤ 1.5× the task", f"CDN {factor:.2f}× the task, 8.00× without peers",
            f"{8.0 / factor:.2f}", factor <= 1.5)


# The last player's completion over the bound of any schedule (lower is
# better): the goal for each count of players.
PATCHDAY_GOALS = {8: 1.25, 32: 1.3, 100: 1.3}


def patchday_goal(fields):
    ratio = number(fields, "ratio")
    players = number(fields, "n")
    if ratio is None or players is None:
        return None
    limit = PATCHDAY_GOALS.get(int(players), 1.3)
    figure = (f"last {fields.get('ours')} s, T_min {fields.get('ref')} s; CDN {fields.get('cdn_over_f')}× the task, "
              f"share from peers {fields.get('share')}")
    return f"patch day, {int(players)} players: last ≤ {limit}× T_min", figure, f"{ratio:.2f}", ratio <= limit


def patchday_curve(fields):
    if number(fields, "ours") is None:
        return None
    figure = (f"last {fields.get('ours')} s; CDN {fields.get('cdn_over_f')}× the task, share from peers "
              f"{fields.get('share')}")
    return f"patch day, {fields.get('n')} players arriving over a curve (no bound)", figure, "—", None


def patchday_check(fields):
    rows = []
    for key, what in (("last_diff", "last completion"), ("cdn_diff", "CDN bytes")):
        diff = number(fields, key)
        if diff is not None:
            rows.append((f"patch day simulated, {fields.get('n')} players: {what} within 15 % of real cores",
                         f"simulated {diff:+.1%} from real", f"{abs(diff):.3f}", abs(diff) <= 0.15))
    return rows


# Wall minutes the simulation may take per count of players.
SIM_MINUTES = {100000: 10, 1000000: 60}


def patchday_sim(fields):
    rows = []
    players, ratio, minutes = number(fields, "n"), number(fields, "ratio"), number(fields, "minutes")
    if players is None:
        return rows
    n = int(players)
    if ratio is not None:
        goal = f"patch day simulated, {n} players: last ≤ 1.3× T_min" if n == 100000 else \
            f"patch day simulated, {n} players: last / T_min (no goal)"
        rows.append((goal, f"CDN {fields.get('cdn_over_f')}× the task", f"{ratio:.2f}",
                     ratio <= 1.3 if n == 100000 else None))
    if minutes is not None and n in SIM_MINUTES:
        rows.append((f"simulating {n} players takes under {SIM_MINUTES[n]} minutes", f"{minutes:.1f} minutes",
                     f"{minutes / SIM_MINUTES[n]:.2f}", minutes <= SIM_MINUTES[n]))
    return rows


def tracker_goals(fields):
    """The tracker's rate on one core against the echo server's, its answer
    time at half its maximum and its memory per member."""
    rows = []
    for key, store, minimum in (("ratio_memory", "memory", 0.6), ("ratio_redis", "Redis", 0.25)):
        ratio = number(fields, key)
        if ratio is None and key == "ratio_redis":
            rows.append((f"{store} store ≥ {minimum}× the echo server (datagrams a second, one core)",
                         "not measured (no Redis store in this build)", "—", None))
        elif ratio is not None:
            # A figure the generator could not push further is a floor.
            floor = lambda name: " (the generator's limit: at least that)" if fields.get(name) == "1" else ""
            echo = f"echo {fields.get('ref')} a second{floor('ref_at_generator_limit')}"
            figure = echo if key == "ratio_redis" else \
                f"ours {fields.get('ours')} a second{floor('ours_at_generator_limit')}, {echo}"
            rows.append((f"{store} store ≥ {minimum}× the echo server (datagrams a second, one core)", figure,
                         f"{ratio:.2f}", ratio >= minimum))
    # On a shared machine the rate a server holds follows its share of the
    # core; what each costs per datagram of its own CPU time does not.
    per_cpu = number(fields, "ratio_memory_cpu")
    if per_cpu is not None:
        rows.append(("memory store ≥ 0.6× the echo server per CPU second",
                     f"ours {fields.get('ours_per_cpu_second')}, echo {fields.get('ref_per_cpu_second')} datagrams "
                     f"per CPU second", f"{per_cpu:.2f}", per_cpu >= 0.6))
    p99 = number(fields, "p99_ms")
    if p99 is not None:
        echo_p99 = number(fields, "echo_p99_at_half_ms")
        beside = f" (the echo server's own there: {echo_p99:.3f} ms)" if echo_p99 is not None else ""
        rows.append(("memory store: p99 answer time < 2 ms at half its maximum",
                     f"{p99:.3f} ms at {fields.get('half_rate')} a second{beside}", "—", p99 < 2.0))
    per_member = number(fields, "bytes_per_member")
    if per_member is not None and per_member >= 0:
        rows.append((f"memory store: ≤ 200 bytes per member ({fields.get('members', '?')} members)",
                     f"{per_member:.0f} bytes", "—", per_member <= 200))
    return rows


def single(check):
    def rows(fields):
        row = check(fields)
        return [row] if row else []
    return rows


def peak_goal(run):
    m = re.search(r"peak memory of apply: ([\d.]+) MiB; largest section \+ 64 MiB = ([\d.]+) MiB", run.out)
    if not m:
        return []
    peak, limit = float(m.group(1)), float(m.group(2))
    return [("apply peak memory ≤ 64 MiB + largest section", f"{peak:.1f} MiB, limit {limit:.1f} MiB",
             f"{limit / peak:.2f}", peak <= limit)]


GOALS = {
    "apply": single(ratio_goal("apply ≥ 1.6× bzip2 -dc", "ours", "bzip2 -dc", 1.6)),
    "apply-lbzip2": single(ratio_goal("apply ≥ 0.9× lbzip2 -d -n 2", "ours", "lbzip2", 0.9)),
    "make": single(ratio_goal("make ≥ 1.6× bzip2 -9 -c", "ours", "bzip2 -9 -c", 1.6)),
    "download": download_goals,
    "verify": single(ratio_goal("verify ≥ 2.0× md5sum", "ours", "md5sum", 2.0)),
    "resume": single(ratio_goal("64 KiB blocks within 1.2× of 1 MiB blocks (ratio ≥ 0.833)",
                                "64 KiB", "1 MiB", 1 / 1.2)),
    "swarm": swarm_goals,
    "flash": single(flash_goal),
    "link": single(ratio_goal("one link ≥ 0.5× curl", "ours", "curl", 0.5, "MB/s")),
    "patchday": single(patchday_goal),
    "patchday-curve": single(patchday_curve),
    "patchday-check": patchday_check,
    "patchday-sim": patchday_sim,
    "tracker": tracker_goals,
}


def summary(runs):
    rows = ["| goal | figure | ratio | met | load | command |", "|---|---|---|---|---|---|"]
    for run in runs:
        seen = []
        for fields in run.lines("RESULT"):
            name = fields.get("name", "?")
            seen.append(name)
            checks = GOALS.get(name)
            found = checks(fields) if checks else []
            if not found:
                found = [(name, f"ours {fields.get('ours')}, reference {fields.get('ref')}",
                          fields.get("ratio", "—"), None)]
            for goal, figure, ratio, met in found:
                mark = "—" if met is None else ("yes" if met else "**no**")
                rows.append(f"| {goal} | {figure} | {ratio} | {mark} | {run.load} | `{run.command}` |")
        if run.name == "apply":
            for goal, figure, ratio, met in peak_goal(run):
                rows.append(f"| {goal} | {figure} | {ratio} | {'yes' if met else '**no**'} | {run.load} "
                            f"| `{run.command}` |")
        m = re.search(r"\(exit status (\d+)\)", run.out)
        if m:
            rows.append(f"| {run.name} ended with exit status {m.group(1)} (see its output below) | — | — | **no** "
                        f"| {run.load} | `{run.command}` |")
        elif not seen and run.name != "sweep":
            rows.append(f"| {run.name}: no RESULT line (see its output below) | — | — | **no** | {run.load} "
                        f"| `{run.command}` |")
    return rows


# ---------------------------------------------------------------------------
# Plots

STAMP = {"text": ""}  # the date and machine, set once per page


def plot(name, title, xlabel, ylabel, rows, columns, logx=False):
    """A PNG of the columns against the first value of each row; False without gnuplot."""
    if not rows or shutil.which("gnuplot") is None:
        return False
    data = os.path.join(PLOTS, f"{name}.dat")
    with open(data, "w") as f:
        f.write(f"# {xlabel.replace(' ', '_')} " + " ".join(c.replace(" ", "_") for c in columns) + "\n")
        for row in rows:
            f.write(" ".join("NaN" if x is None else str(x) for x in row) + "\n")
    lines = ", ".join(f"'{data}' using 1:{i + 2} with linespoints title '{c}'" for i, c in enumerate(columns))
    # Tics at the measured values only, and the date and machine under the title.
    tics = ", ".join(f"'{x:g}' {x:g}" for x in sorted({float(row[0]) for row in rows}))
    script = (f"set terminal png size 800,500\nset output '{os.path.join(PLOTS, name + '.png')}'\n"
              f"set title \"{title}\\n{STAMP['text']}\" noenhanced\nset xlabel '{xlabel}'\nset ylabel '{ylabel}'\n"
              f"set key left top noenhanced\nset grid\nset yrange [0:*]\nset offsets graph 0.05, graph 0.05, graph 0.1, 0\nset xtics ({tics})\n"
              + ("set logscale x 2\n" if logx else "") + f"plot {lines}\n")
    # A plot that cannot be drawn costs its figure, never the page.
    done = subprocess.run(["gnuplot"], input=script, text=True, stderr=subprocess.PIPE)
    if done.returncode != 0:
        print(f"gnuplot could not draw {name}: {done.stderr.strip()}", file=sys.stderr)
    return done.returncode == 0


def caption(runs, host):
    """The line under a plot: the commands, date, machine and load of its runs."""
    commands = "; ".join(f"`{r.command}` ({r.date}, load {r.load})" for r in runs)
    # Runs kept from an earlier page name the machine they ran on.
    machines = sorted({r.machine or host for r in runs})
    return f"Measured on {' and '.join(machines)}: {commands}."


def sweep_rows(runs, pattern):
    """(SIZE_MB, the pattern's numbers) of every run whose output has them."""
    rows = []
    for run in runs:
        m = re.search(pattern, run.out, re.S)
        if m and "SIZE_MB" in run.env:
            rows.append((float(run.env["SIZE_MB"]),) + tuple(float(x) for x in m.groups()))
    return rows


def plan():
    """The runs of bench/run all, in order: (name, settings)."""
    only = os.environ.get("ONLY", ",".join(BENCHMARKS)).split(",")
    settings = {
        "download": {"SIZE_MB": os.environ.get("DOWNLOAD_MB", "512"), "ROUNDS": ROUNDS},
        "sweep": {"SIZE_MB": os.environ.get("SWEEP_MB", "256"), "ROUNDS": "1",
                  "THREADS": os.environ.get("THREADS", "1 2 4 8"),
                  "BLOCKS_KIB": os.environ.get("BLOCKS_KIB", "256 1024 4096")},
        "verify": {"SIZE_MB": os.environ.get("VERIFY_MB", "1024"), "ROUNDS": ROUNDS},
        "resume": {"SIZE_MB": os.environ.get("RESUME_MB", "1024"), "ROUNDS": ROUNDS},
        "swarm": {"SIZE_MB": os.environ.get("SWARM_MB", "256"), "LEECHERS": os.environ.get("LEECHERS", "2 4 8")},
        "patchday": {"PATCHDAY_CASES": os.environ.get("PATCHDAY_CASES", "8 32 100"),
                     "RUNS": os.environ.get("PATCHDAY_RUNS", "3"),
                     "ARRIVAL": os.environ.get("PATCHDAY_ARRIVAL", "flash,curve")},
        # 10^6 simulated players take over half an hour: PATCHDAY_SIM_MILLION=1 adds them.
        "patchday-sim": {"PATCHDAY_CASES": os.environ.get("PATCHDAY_CASES", "8 32 100"),
                         "CHECK_RUNS": os.environ.get("CHECK_RUNS", "1"),
                         "PATCHDAY_SIM_NS": os.environ.get("PATCHDAY_SIM_NS", "10000 100000"),
                         "PATCHDAY_SIM_MILLION": os.environ.get("PATCHDAY_SIM_MILLION", "0")},
        "tracker": {"MEMBERS": os.environ.get("TRACKER_MEMBERS", "1000000")},
    }
    runs = [(name, env) for name, env in settings.items() if name in only]
    # Then apply and make, size by size, the longest last.
    sizes = {name: os.environ.get(name.upper() + "_SIZES", "100 200 400").split() if name in only else []
             for name in ("apply", "make")}
    for i in range(max(len(sizes["apply"]), len(sizes["make"]))):
        for name in ("apply", "make"):
            if i < len(sizes[name]):
                runs.append((name, {"SIZE_MB": sizes[name][i], "ROUNDS": ROUNDS}))
    return runs


def figures_of(runs):
    """Draws the plots of the runs so far; returns (heading, png, runs, note) for each drawn."""
    figures = []
    apply_runs = [r for r in runs if r.name == "apply"]
    make_runs = [r for r in runs if r.name == "make"]
    rows = sweep_rows(apply_runs, r"bzip2 -dc: ([\d.]+)s .*lbzip2 -d -n 2: ([\d.]+)s .*apply: ([\d.]+)s")
    if plot("apply", "package application (best of each run)", "MB of sections", "seconds", rows,
            ["bzip2 -dc", "lbzip2 -d -n 2", "ours"]):
        figures.append(("Apply time against package size", "apply", apply_runs, ""))
    rows = sweep_rows(make_runs, r"make: ([\d.]+)s .*bzip2 -9 -c: ([\d.]+)s\s+lbzip2 -9 -n 2 -c: ([\d.]+)s")
    if plot("make", "package building (best of each run)", "MB of sections", "seconds", rows,
            ["ours", "bzip2 -9 -c", "lbzip2 -9 -n 2 -c"]):
        figures.append(("Make time against package size", "make", make_runs, ""))
    for sweep in (r for r in runs if r.name == "sweep"):
        points = sweep.lines("SWEEP")
        for kind, png, heading, xlabel, note in (
                ("threads", "download-threads", "Download throughput against HTTP threads", "HTTP threads",
                 "Ours with -HttpThread N in 1 MiB blocks; aria2c with -xN -sN -k1M."),
                ("block", "download-blocks", "Download throughput against block size", "block size (KiB)",
                 "Ours with 4 HTTP threads; aria2c -x4 -s4 -k1M at every point (it splits no finer than "
                 "1 MiB)."),
        ):
            rows = [(int(p["value"]), number(p, "ours_mbs"), number(p, "aria2c_mbs"))
                    for p in points if p.get("kind") == kind and "value" in p]
            if plot(png, f"download of {sweep.env.get('SIZE_MB', '?')} MiB from a loopback nginx",
                    xlabel, "MB/s (last byte on disk)", rows, ["ours", "aria2c"], logx=True):
                figures.append((heading, png, [sweep], note))
    for swarm in (r for r in runs if r.name == "swarm"):
        points = swarm.lines("SWARM")
        rows = [(int(p["leechers"]), number(p, "share")) for p in points if "leechers" in p]
        if plot("swarm-share", "swarm: share of the leechers' bytes from peers (one seeder, CDN 2 MB/s)",
                "leechers", "share from peers", [r + (0.80, 0.90) for r in rows],
                ["ours", "field reference 0.80", "goal 0.90"], logx=True):
            figures.append(("Swarm share from peers against leechers", "swarm-share", [swarm], ""))
        rows = [(int(p["leechers"]), number(p, "first"), number(p, "mean"), number(p, "last"))
                for p in points if "leechers" in p]
        if plot("swarm-time", "swarm: completion time (one seeder, CDN 2 MB/s)", "leechers", "seconds", rows,
                ["first leecher", "mean", "last leecher"], logx=True):
            figures.append(("Swarm completion time against leechers", "swarm-time", [swarm],
                            "Without peers each leecher would take the task size / 2 MB/s from the CDN."))
    for patchday in (r for r in runs if r.name == "patchday"):
        rows = patchday_rows(patchday)
        if plot("patchday", "patch day: last completion, flash crowd (CDN egress capped)", "players", "seconds",
                rows, ["ours (median of runs)", "T_min, the bound of any schedule", "N·F/C, without peers"],
                logx=True):
            figures.append(("Patch day: last completion against players", "patchday", [patchday],
                            "Every player starts within one second; the task is F bytes, the CDN's whole egress "
                            "C, each player uploads u. T_min = max(F/C, N·F/(C + N·u)). The cases differ in F "
                            "and u (see the run's output), so the curves join different tasks."))
    return figures


def patchday_rows(run):
    """(players, our last completion, T_min, N·F/C) of each flash case of a patchday run."""
    rows = []
    for p in run.lines("PATCHDAY"):
        if p.get("arrival") == "flash" and "n" in p:
            rows.append((int(p["n"]), number(p, "last"), number(p, "t_min"), number(p, "no_peers")))
    return rows


RUN_SECTION = re.compile(r"^### `(?P<command>[^`\n]+)`\n\n(?P<date>[^\n]+), load average (?P<before>\S+) → (?P<after>\S+)"
                         r"(?:; on (?P<machine>[^\n]+))?\n\n```\n(?P<out>.*?)\n```\n", re.S | re.M)
PAGE_MACHINE = re.compile(r"^- Machine: (?P<machine>.+); load average at the start", re.M)


def runs_of_page(text):
    """The runs a page shows under "Every run", read back as they were written."""
    runs = []
    page_machine = PAGE_MACHINE.search(text)
    for m in RUN_SECTION.finditer(text.split("\n## Every run\n", 1)[-1]):
        words = shlex.split(m["command"])
        if len(words) < 2 or words[-2] != "bench/run":
            continue
        env = dict(w.split("=", 1) for w in words[:-2] if "=" in w)
        run = Run(words[-1], m["command"], m["out"] + "\n", m["date"], m["before"], m["after"], env)
        run.machine = m["machine"] or (page_machine["machine"] if page_machine else "")
        runs.append(run)
    return runs


def kept_runs(names_to_run):
    """With KEEP_OTHERS=1, the runs of the page as it is, but of the
    benchmarks about to run again."""
    path = os.path.join(DOCS, "benchmarks.md")
    if os.environ.get("KEEP_OTHERS") != "1" or not os.path.exists(path):
        return []
    with open(path) as f:
        return [run for run in runs_of_page(f.read()) if run.name not in names_to_run]


def write_page(runs, header, left):
    """Writes docs/benchmarks.md from the runs so far; left: the runs still to come."""
    figures = figures_of(runs)
    started, host, start_load = header[:3]
    settings_text = [f"{k}='{os.environ[k]}'" for k in SETTINGS if k in os.environ]
    page = ["# Benchmarks", "",
            "Written by `bench/run all`; every figure is set against a reference measured in the",
            "same run on the same machine. Rerun it to check them.", "",
            f"- Date: {started}", f"- Machine: {host}; load average at the start {start_load}",
            f"- Command: `{' '.join(settings_text + ['bench/run all'])}`"]
    if os.environ.get("NOTE"):
        page.append(f"- Note: {os.environ['NOTE']}")
    if len(header) > 3 and header[3]:
        page.append(f"- Kept from the page before: {header[3]} runs of other benchmarks, each under its own date "
                    "and machine")
    if left:
        page.append(f"- Incomplete: {len(runs)} runs ended; not run (still going, or cut short): " +
                    ", ".join(f"`{name}` ({env.get('SIZE_MB', '')} MB)" for name, env in left))
    page += ["", "A ratio is the reference's time divided by ours (for rates and shares, ours over the",
             "reference): above 1, ours is ahead. The machine is shared with other work, so the elapsed",
             "times follow each program's share of the cores: the load average (1 minute, before → after",
             "each run) stands beside each figure, and the runs below print CPU seconds too. The kernel",
             "shares the cores between sessions (autogroup) before threads: on a busy machine a benchmark",
             "and its reference each get about one session's share, so a two-core program's lead over a",
             "one-core reference (verify against md5sum, apply against bzip2) shrinks towards their",
             "CPU-seconds ratio.", "",
             "## Summary", ""]
    page += summary(runs)
    page.append("")
    for heading, png, its_runs, note in figures:
        page += [f"## {heading}", "", f"![{png}](benchmarks/{png}.png)", ""]
        if note:
            page += [note, ""]
        page += [caption(its_runs, host), ""]
    page += ["## Every run", ""]
    for run in runs:
        on = f"; on {run.machine}" if run.machine else ""
        page += [f"### `{run.command}`", "", f"{run.date}, load average {run.load}{on}", "", "```",
                 run.out.rstrip(), "```", ""]
    with open(os.path.join(DOCS, "benchmarks.md"), "w") as f:
        f.write("\n".join(page) + "\n")


def main():
    os.makedirs(PLOTS, exist_ok=True)
    install_gnuplot()
    started = now()
    host = machine()
    STAMP["text"] = f"{started}, {host}"
    todo = plan()
    runs = kept_runs({name for name, _ in todo})
    header = (started, host, " ".join(open("/proc/loadavg").read().split()[:3]), len(runs))
    # The page is rewritten after every run, so a run cut short still leaves
    # the figures of the runs that ended.
    for i, (name, env) in enumerate(todo):
        runs.append(Run.execute(name, env))
        write_page(runs, header, todo[i + 1:])
    print(f"wrote {os.path.join(DOCS, 'benchmarks.md')}")


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    main()
