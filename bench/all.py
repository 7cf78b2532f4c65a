"""bench/run all: runs every benchmark and writes docs/benchmarks.md.

Each benchmark prints its figures against a reference measured in the same
run; this harness keeps their whole output, the exact command, the machine
and the date, and draws the apply and make times against the package size
with gnuplot (PNG files beside the page).

Sizes (environment): APPLY_SIZES and MAKE_SIZES (MB of sections, default
"100 200 400"), DOWNLOAD_MB (512), VERIFY_MB (1024), RESUME_MB (1024),
ROUNDS (2).
"""
import datetime
import os
import platform
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs")
PLOTS = os.path.join(DOCS, "benchmarks")
ROUNDS = os.environ.get("ROUNDS", "2")


def run(name, env):
    """Runs bench/run NAME with env; returns (command text, output)."""
    command = " ".join(f"{k}={v}" for k, v in env.items()) + f" bench/run {name}"
    print(f"== {command}", flush=True)
    full = dict(os.environ, **env)
    p = subprocess.run([os.path.join(ROOT, "bench", "run"), name], env=full, cwd=ROOT,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = p.stdout
    if p.returncode != 0:
        out += f"\n(exit status {p.returncode})\n"
    print(out, flush=True)
    return command, out


def all_command():
    keys = ("APPLY_SIZES", "MAKE_SIZES", "DOWNLOAD_MB", "VERIFY_MB", "RESUME_MB", "ROUNDS")
    settings = [f"{k}='{os.environ[k]}'" for k in keys if k in os.environ]
    return " ".join(settings + ["bench/run all"])


def install_gnuplot():
    """The plots need gnuplot from Debian; the harness installs it when missing."""
    if shutil.which("gnuplot") is not None:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "gnuplot-nox"],
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), check=False)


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
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return (f"{os.cpu_count()} cores, {model}, {mem_kib / (1 << 20):.1f} GiB memory, "
            f"Linux {platform.release()}, load average at the start {load}")


def sweep(name, sizes, pattern):
    """Runs one benchmark per size; returns the runs and the table rows."""
    runs, rows = [], []
    for size in sizes:
        command, out = run(name, {"SIZE_MB": str(size), "ROUNDS": ROUNDS})
        runs.append((command, out))
        m = re.search(pattern, out)
        if m:
            rows.append((size,) + tuple(float(x) for x in m.groups()))
    return runs, rows


def plot(name, title, rows, columns):
    """A PNG of seconds against MB of sections; False without gnuplot."""
    if not rows or shutil.which("gnuplot") is None:
        return False
    data = os.path.join(PLOTS, f"{name}.dat")
    with open(data, "w") as f:
        f.write("# MB " + " ".join(c.replace(" ", "_") for c in columns) + "\n")
        for row in rows:
            f.write(" ".join(str(x) for x in row) + "\n")
    lines = ", ".join(f"'{data}' using 1:{i + 2} with linespoints title '{c}'"
                      for i, c in enumerate(columns))
    script = (f"set terminal png size 800,500\nset output '{os.path.join(PLOTS, name + '.png')}'\n"
              f"set title '{title}'\nset xlabel 'MB of sections'\nset ylabel 'seconds'\n"
              f"set key left top\nset grid\nplot {lines}\n")
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return True


def main():
    os.makedirs(PLOTS, exist_ok=True)
    install_gnuplot()
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    host = machine()
    apply_sizes = os.environ.get("APPLY_SIZES", "100 200 400").split()
    make_sizes = os.environ.get("MAKE_SIZES", "100 200 400").split()
    apply_runs, apply_rows = sweep(
        "apply", apply_sizes,
        r"bzip2 -dc: ([\d.]+)s .*lbzip2 -d -n 2: ([\d.]+)s .*apply: ([\d.]+)s")
    make_runs, make_rows = sweep(
        "make", make_sizes, r"make: ([\d.]+)s .*bzip2 -9 -c: ([\d.]+)s\s+lbzip2 -9 -n 2 -c: ([\d.]+)s")
    singles = [run("download", {"SIZE_MB": os.environ.get("DOWNLOAD_MB", "512"), "ROUNDS": ROUNDS}),
               run("verify", {"SIZE_MB": os.environ.get("VERIFY_MB", "1024"), "ROUNDS": ROUNDS}),
               run("resume", {"SIZE_MB": os.environ.get("RESUME_MB", "1024"), "ROUNDS": ROUNDS})]
    if os.path.exists(os.path.join(ROOT, "bench", "swarm", "run")):
        singles.append(run("swarm", {}))
    drew_apply = plot("apply", "package application", apply_rows, ["bzip2 -dc", "lbzip2 -d -n 2", "ours"])
    drew_make = plot("make", "package building", make_rows, ["ours", "bzip2 -9 -c", "lbzip2 -9 -n 2 -c"])

    page = ["# Benchmarks", "",
            "Written by `bench/run all`; every figure is set against a reference measured in the",
            "same run on the same machine. Rerun it to check them.", "",
            f"- Date: {started}", f"- Machine: {host}",
            f"- Command: `{all_command()}`",
            "", "A ratio is the reference's time divided by ours: above 1, ours is faster.",
            "On a machine shared with other work the elapsed times follow each program's share",
            "of the cores; the benchmarks print CPU seconds and the load average for that reason.",
            "", "## Summary", "", "| benchmark | ours (s) | reference (s) | ratio |", "|---|---|---|---|"]
    for command, out in apply_runs + make_runs + singles:
        for m in re.finditer(r"RESULT name=(\S+) ours=(\S+) ref=(\S+) ratio=(\S+)", out):
            page.append(f"| {m.group(1)} (`{command}`) | {m.group(2)} | {m.group(3)} | {m.group(4)} |")
    page += [""]
    if drew_apply:
        page += ["## Apply time against package size", "", "![apply](benchmarks/apply.png)", ""]
    if drew_make:
        page += ["## Make time against package size", "", "![make](benchmarks/make.png)", ""]
    page += ["Not drawn yet: download throughput against HTTP threads and block size, and the",
             "swarm figures when bench/swarm is not in this tree.", "", "## Every run", ""]
    for command, out in apply_runs + make_runs + singles:
        page += [f"### `{command}`", "", "```", out.rstrip(), "```", ""]
    with open(os.path.join(DOCS, "benchmarks.md"), "w") as f:
        f.write("\n".join(page) + "\n")
    print(f"wrote {os.path.join(DOCS, 'benchmarks.md')}")


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    main()
