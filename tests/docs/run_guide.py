#!/usr/bin/env python3
"""Runs the commands of one guide exactly as written.

run_guide.py GUIDE.md BIN_DIR

Every fenced block whose info string is "sh test" is taken, in order, into one
bash script (set -euo pipefail) run in an empty temporary folder with BIN_DIR
first in PATH and free loopback ports in PORT, CDN_PORT, TRACKER_PORT,
REDIS_PORT and PG_PORT. Other users may pass through the folder (not list
it), so that a server the guide runs as its own user (PostgreSQL refuses
root) can use a folder made in it. Whatever the script started (servers in
the background, and PostgreSQL servers, which pg_ctl puts in a session of
their own) is ended with it, whether the script succeeded, failed or ran out
of time, and when this program is itself ended by SIGTERM, SIGHUP or SIGINT.
Exit 0 when the script succeeded.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

TIME_LIMIT_S = 120
# How long a PostgreSQL server is given to end after its immediate shutdown
# is asked for, and then after it is killed.
PG_STOP_WAIT_S = 10


def blocks(text):
    out, inside = [], False
    for line in text.splitlines():
        if not inside and line.strip() == "```sh test":
            inside, current = True, []
        elif inside and line.strip() == "```":
            inside = False
            out.append("\n".join(current))
        elif inside:
            current.append(line)
    if inside:
        raise SystemExit("unterminated ```sh test block")
    return out


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


def end_on_signal(signum, _frame):
    # Turned into an exit, so that the clean-up below runs.
    raise SystemExit(f"ended by signal {signum}")


def ignore_stop_signals():
    # The clean-up is not cut short by a second request to stop.
    for signum in STOP_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)


def end_session(child):
    """Ends the script and everything in its session."""
    try:
        os.killpg(child.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    child.wait()


def process_gone(pid):
    # A process that has ended but is not reaped yet (its parent is init in a
    # container that does not reap) counts as gone.
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return True
    return state in ("Z", "X")


def wait_gone(pid, seconds):
    deadline = time.monotonic() + seconds
    while not process_gone(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def postmaster_of(data_dir):
    """The process id of the server running in data_dir, or None.

    The first line of postmaster.pid names the server; it is believed only
    when that process still works in the folder, so that a stale file never
    names some other program that got the same number."""
    try:
        with open(os.path.join(data_dir, "postmaster.pid"), encoding="ascii", errors="replace") as f:
            pid = int(f.readline().strip())
        if pid > 0 and os.path.samefile(f"/proc/{pid}/cwd", data_dir):
            return pid
    except (OSError, ValueError):
        pass
    return None


def stop_postgres_servers(work):
    """Stops every PostgreSQL server whose data folder is inside work.

    pg_ctl starts the server in a session of its own: ending the script's
    process group misses it. SIGQUIT is the server's immediate shutdown
    (what `pg_ctl stop -m immediate` sends); a server still there after it
    is killed."""
    for folder, _dirs, files in os.walk(work):
        if "postmaster.pid" not in files:
            continue
        pid = postmaster_of(folder)
        if pid is None:
            continue
        print(f"stopping the PostgreSQL server left running in {os.path.relpath(folder, work)} "
              f"(pid {pid})", file=sys.stderr)
        for signum in (signal.SIGQUIT, signal.SIGKILL):
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                break
            if wait_gone(pid, PG_STOP_WAIT_S):
                break


def main():
    guide, bin_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(guide, encoding="utf-8") as f:
        found = blocks(f.read())
    if not found:
        raise SystemExit(f"{guide}: no ```sh test block")
    script = "set -euo pipefail\n" + "\n".join(found) + "\n"
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + "/usr/sbin" + os.pathsep + env.get("PATH", "")
    taken = set()
    for name, kind in (("PORT", socket.SOCK_STREAM), ("CDN_PORT", socket.SOCK_STREAM),
                       ("TRACKER_PORT", socket.SOCK_DGRAM), ("REDIS_PORT", socket.SOCK_STREAM),
                       ("PG_PORT", socket.SOCK_STREAM)):
        port = free_port(kind)
        while port in taken:  # a port given back may come again at once
            port = free_port(kind)
        taken.add(port)
        env[name] = str(port)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, end_on_signal)
    with tempfile.TemporaryDirectory(prefix="kestra-guide-") as work:
        os.chmod(work, 0o711)
        log_path = os.path.join(work, "..", os.path.basename(work) + ".log")
        try:
            with open(log_path, "w+b") as log:
                child = subprocess.Popen(["bash", "-c", script], cwd=work, env=env, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
                try:
                    code = child.wait(timeout=TIME_LIMIT_S)
                except subprocess.TimeoutExpired:
                    code = "timed out"
                finally:
                    ignore_stop_signals()
                    end_session(child)
                    stop_postgres_servers(work)
                log.seek(0)
                sys.stdout.write(log.read().decode("utf-8", "replace"))
        finally:
            os.unlink(log_path)
    if code != 0:
        print(f"{guide}: the guide's commands failed ({code})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
