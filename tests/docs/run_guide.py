#!/usr/bin/env python3
"""Runs the commands of one guide exactly as written.

run_guide.py GUIDE.md BIN_DIR

Every fenced block whose info string is "sh test" is taken, in order, into one
bash script (set -euo pipefail) run in an empty temporary folder with BIN_DIR
first in PATH and free loopback ports in PORT, CDN_PORT, TRACKER_PORT,
REDIS_PORT and PG_PORT. Other users may pass through the folder (not list
it), so that a server the guide runs as its own user (PostgreSQL refuses
root) can use a folder made in it. Whatever the script started (servers in
the background) is ended with it.
Exit 0 when the script succeeded.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile

TIME_LIMIT_S = 120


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
    with tempfile.TemporaryDirectory(prefix="kestra-guide-") as work:
        os.chmod(work, 0o711)
        log_path = os.path.join(work, "..", os.path.basename(work) + ".log")
        with open(log_path, "w+b") as log:
            child = subprocess.Popen(["bash", "-c", script], cwd=work, env=env, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
            try:
                code = child.wait(timeout=TIME_LIMIT_S)
            except subprocess.TimeoutExpired:
                code = "timed out"
            try:
                os.killpg(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            child.wait()
            log.seek(0)
            sys.stdout.write(log.read().decode("utf-8", "replace"))
        os.unlink(log_path)
    if code != 0:
        print(f"{guide}: the guide's commands failed ({code})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
