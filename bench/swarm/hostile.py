"""Hostile peers against real cores on loopback: see bench/swarm/hostile."""
import os
import queue
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.dont_write_bytecode = True  # no compiled Python in the tree
from loopback_nginx import start_nginx  # noqa: E402

BIN, SIZE_MB, ONLY = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
CORE = os.environ.get("CORE") or os.path.join(BIN, "kestra-downloader")
MIB = 1 << 20
BLOCK = 256 * 1024
LIMITS = ["-DownloadLimit", "1000000", "-UploadLimit", "1000000"]
# A bound for a run the attack holds up, not a measure.
DEADLINE_S = float(os.environ.get("DEADLINE_S", "120"))
# Attackers come from these loopback addresses, the cores from 127.0.0.1.
CROWD_IPS = [f"127.0.0.{i}" for i in range(2, 66)]
PER_IP = 4
FRAME_TOTAL = 2 * MIB - 1
FAIL_PEERS = 20
FAIL_WINDOW_S = float(os.environ.get("FAIL_WINDOW_S", "20"))

VERSION, BITMAP_REQ, BITMAP_REP, REQ, ACK = 609, 606, 607, 600, 601


def message(kind, uid, body=b""):
    return struct.pack("<5I", kind, 0, uid, 0, len(body)) + body


def frame(msg):
    return struct.pack("<3I", 0, len(msg), len(msg)) + msg


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Tracker:
    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(BIN, "kestra-tracker"), "--bind", "127.0.0.1", "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", self.proc.stdout.readline())
        if not m:
            raise SystemExit("kestra-tracker did not start")
        self.port = int(m.group(1))
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Core:
    def __init__(self, name, work, url, extra=()):
        self.name, self.dir = name, os.path.join(work, name)
        os.makedirs(os.path.join(self.dir, "dl"), exist_ok=True)
        self.argv = [CORE, "-Dir", os.path.join(self.dir, "dl") + "/", "-HttpUrl", url, "-Torrent", "task.torrent",
                     "-LocalIp", "127.0.0.1", *LIMITS, *extra]
        self.lines = queue.Queue()
        self.proc = None

    def start(self):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(self.argv, cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("latin-1").strip())
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def ask(self, selector, key, timeout=30):
        self.send("get " + selector)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None:
                break
            if "]" + key + "=" in line:
                return int(float(line.split("=", 1)[1]))
        raise SystemExit(f"{self.name}: no answer to get {selector}")

    def port(self):
        end = time.monotonic() + 60
        while time.monotonic() < end:
            p = self.ask("state", "TcpListenPort")
            if p:
                return p
            time.sleep(0.2)
        raise SystemExit(f"{self.name}: no peer port")

    def wait_complete(self, deadline_s):
        """Seconds from start to the first stat reply with IncompleteByte=0, or None past the deadline."""
        end = self.started + deadline_s
        asked = 0.0
        while time.monotonic() < end:
            if time.monotonic() - asked >= 0.1:
                self.send("stat")
                asked = time.monotonic()
            try:
                line = self.lines.get(timeout=0.05)
            except queue.Empty:
                continue
            if line is None:
                raise SystemExit(f"{self.name} ended before completing")
            if line.endswith("]IncompleteByte=0") or "P2PState=15" in line:
                return time.monotonic() - self.started
        return None

    def quit(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class Crowd:
    """Connections from CROWD_IPS (PER_IP each) to a core's port, reopened
    as soon as the core closes one. hello(n) is sent on the n-th connection
    opened (nothing: idle)."""

    def __init__(self, port, hello=lambda n: b""):
        self.port, self.hello = port, hello
        self.stop_flag = False
        self.opened = self.closed_by_core = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open(self, ip):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((ip, 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", self.port))
            s.settimeout(2)
            data = self.hello(self.opened)
            if data:
                s.sendall(data)
        except OSError:
            s.close()
            return None
        s.setblocking(False)
        self.opened += 1
        return s

    def _run(self):
        slots = [(ip, None) for ip in CROWD_IPS for _ in range(PER_IP)]
        while not self.stop_flag:
            for i, (ip, s) in enumerate(slots):
                if self.stop_flag:
                    break
                if s is not None:
                    try:
                        data = s.recv(65536)
                        if data == b"":
                            raise OSError("closed")
                        continue  # the core spoke: drop it, stay connected
                    except BlockingIOError:
                        continue
                    except OSError:
                        s.close()
                        self.closed_by_core += 1
                        s = None
                slots[i] = (ip, self._open(ip))
            time.sleep(0.003)
        for _, s in slots:
            if s is not None:
                s.close()

    def start(self):
        self.thread.start()

    def stop(self):
        self.stop_flag = True
        self.thread.join()


def fail_peer(port, ip, uid, stop, counts):
    """Joins, claims every block, answers each request FAIL, and comes back
    from a new source port whenever it is dropped."""
    while not stop.is_set():
        s = socket.socket()
        try:
            s.bind((ip, 0))
            s.settimeout(2)
            s.connect(("127.0.0.1", port))
            s.sendall(frame(message(VERSION, uid, struct.pack("<I", 2))))
            buf = b""
            while not stop.is_set():
                data = s.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 12:
                    _, part, total = struct.unpack_from("<3I", buf)
                    if len(buf) < 12 + part:
                        break
                    msg, buf = buf[12:12 + part], buf[12 + part:]
                    kind = struct.unpack_from("<I", msg)[0]
                    if kind == VERSION:
                        counts[0] += 1
                    elif kind == BITMAP_REQ:
                        file_id = struct.unpack_from("<I", msg, 20)[0]
                        bits = b"\xff" * 4096
                        s.sendall(frame(message(BITMAP_REP, uid, struct.pack("<3I", file_id, 0, len(bits)) + bits)))
                    elif kind == REQ:
                        s.sendall(frame(message(ACK, uid, struct.pack("<I", 2) + msg[20:36])))
        except OSError:
            pass
        finally:
            s.close()
        time.sleep(0.001)


def main():
    work = tempfile.mkdtemp(prefix="kestra-bench-hostile.")
    tracker = nginx = None
    cores = []
    results = []
    try:
        src_dir, www = os.path.join(work, "src"), os.path.join(work, "www")
        os.makedirs(src_dir)
        os.makedirs(www)
        src = os.path.join(src_dir, "game.pak")
        with open("/dev/urandom", "rb") as r, open(src, "wb") as w:
            w.write(r.read(SIZE_MB * MIB))
        tracker = Tracker()
        subprocess.run([os.path.join(BIN, "kestra-seed"), "make", "--files", src_dir, "--block-size", str(BLOCK),
                        "--out", os.path.join(www, "task"), "--torrent", "task.torrent",
                        "--tracker", f"127.0.0.1:{tracker.port}"], check=True, stdout=subprocess.DEVNULL)
        nginx, nport = start_nginx(work, www, "", os.path.join(work, "access.log"))
        url = f"http://127.0.0.1:{nport}/task"
        print(f"core: {CORE}", flush=True)

        def seeder(name):
            s = Core(name, work, url)
            shutil.copyfile(src, os.path.join(s.dir, "dl", "game.pak"))
            s.start()
            cores.append(s)
            return s

        def leecher(name):
            c = Core(name, work, url, ("-HttpThread", "0"))
            c.start()
            cores.append(c)
            return c

        if "idle" in ONLY:
            s = seeder("seed-calm")
            s.port()
            s.wait_complete(DEADLINE_S)
            calm = leecher("leech-calm").wait_complete(DEADLINE_S)
            for c in list(cores):
                c.quit()
            cores.clear()
            s = seeder("seed-idle")
            port = s.port()
            s.wait_complete(DEADLINE_S)
            crowd = Crowd(port)
            crowd.start()
            while crowd.opened < len(CROWD_IPS) * PER_IP:
                time.sleep(0.05)
            busy = leecher("leech-idle").wait_complete(DEADLINE_S)
            crowd.stop()
            for c in list(cores):
                c.quit()
            cores.clear()
            shown = f"{busy:.2f}s" if busy else f">{DEADLINE_S:.0f}s (not complete)"
            print(f"idle: leecher alone {calm:.2f}s; with {len(CROWD_IPS) * PER_IP} idle connections on the seeder "
                  f"{shown}; the crowd opened {crowd.opened} connections, the seeder closed {crowd.closed_by_core}",
                  flush=True)
            ratio = (busy or DEADLINE_S) / calm
            results.append(f"RESULT name=idle ours={busy or DEADLINE_S:.2f} ref={calm:.2f} ratio={calm / (busy or DEADLINE_S):.2f} "
                           f"slowdown={ratio:.2f} goal=2")

        if "partial" in ONLY:
            s = seeder("seed-partial")
            port = s.port()
            if s.wait_complete(DEADLINE_S) is None:
                raise SystemExit("the seeder did not check its files in time")
            time.sleep(1)
            before = rss_kb(s.proc.pid)
            partial = struct.pack("<3I", 0, FRAME_TOTAL, FRAME_TOTAL) + b"\0" * (FRAME_TOTAL - 1)
            # A uid of its own on every connection: a second link under a
            # known uid would be refused anyway.
            crowd = Crowd(port, lambda n: frame(message(VERSION, 900001 + n, struct.pack("<I", 2))) + partial)
            crowd.start()
            peak = before
            end = time.monotonic() + 8
            while time.monotonic() < end:
                peak = max(peak, rss_kb(s.proc.pid))
                time.sleep(0.05)
            crowd.stop()
            s.quit()
            cores.clear()
            print(f"partial: seeder {before / 1024:.1f} MiB before, at most {peak / 1024:.1f} MiB with "
                  f"{len(CROWD_IPS) * PER_IP} connections each holding a frame of {FRAME_TOTAL} bytes "
                  f"(the crowd opened {crowd.opened}, the seeder closed {crowd.closed_by_core})", flush=True)
            results.append(f"RESULT name=partial ours={peak / 1024:.1f} ref=64 ratio={64 * 1024 / peak:.2f} unit=MiB")

        if "fail" in ONLY:
            c = leecher("leech-fail")
            port = c.port()
            stop = threading.Event()
            counts = [0]
            peers = [threading.Thread(target=fail_peer, args=(port, f"127.0.0.{2 + i}", 910000 + i, stop, counts),
                                      daemon=True) for i in range(FAIL_PEERS)]
            for p in peers:
                p.start()
            time.sleep(FAIL_WINDOW_S)
            stop.set()
            for p in peers:
                p.join()
            rate = counts[0] / FAIL_WINDOW_S
            c.quit()
            cores.clear()
            print(f"fail: {FAIL_PEERS} reconnecting FAIL peers drew {counts[0]} handshakes in {FAIL_WINDOW_S:.0f}s "
                  f"({rate:.1f} per second)", flush=True)
            results.append(f"RESULT name=fail ours={rate:.1f} ref=20 ratio={20 / max(rate, 0.01):.2f} unit=handshakes/s")

        for r in results:
            print(r)
    finally:
        for c in cores:
            c.quit()
        if nginx:
            nginx.terminate()
            nginx.wait()
        if tracker:
            tracker.stop()
        if os.environ.get("KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


main()
