"""Tracker benchmark driver: see bench/tracker/run."""
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no compiled Python in the tree

TRACKER, ECHO, ONLY = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
MEMBERS = int(os.environ.get("MEMBERS", "100000"))
SECONDS = float(os.environ.get("SECONDS", "3"))
FLOOD = int(os.environ.get("FLOOD", "200000"))
FLOOD_RATE = int(os.environ.get("FLOOD_RATE", "20000"))  # logins per second: what the tracker of old kept up with
STATS_MEMBERS = int(os.environ.get("STATS_MEMBERS", "9000"))
STATS_RATE = 1800  # statistics messages per second
PER_ADDRESS = 64   # members logged in from one loopback address
WAIT_S = 5         # a bound for an answer, not a measure

LOGIN, LOGIN_ACK, REQUEST_PEERS, NEW_PEERS, DOWNLOAD_STATS, LOGIN_REFUSE = 100, 101, 102, 103, 110, 300
SWARM = bytes(range(16))


def header(kind, uid=-1, token=0, length=0, seq=0):
    return struct.pack("<IIiII", kind, seq, uid, token, length)


def login(uid=-1, token=0, tcp_port=30000):
    return header(LOGIN, uid, token, 28) + struct.pack("<HHII", tcp_port, 0, 0x7F000001, tcp_port) + SWARM


def answer(datagram):
    """(type, uid, token) of a tracker's answer."""
    kind = struct.unpack_from("<I", datagram)[0]
    if kind == LOGIN_ACK and len(datagram) >= 32:
        result, uid, token = struct.unpack_from("<IiI", datagram, 20)
        return (kind if result == 0 else LOGIN_REFUSE), uid, token
    return kind, 0, 0


def stats(uid, token, now):
    body = struct.pack("<BBBBI8sQQqqII8I6s2sHH24s10f", 0, 4, 4, 0, 0x7F000001, b"", 3 << 20, 5 << 20,
                       now - 30, now, 1, 27233, 0x7F000001, 0, 0, 0, 0, 0, 0, 0, b"\x02\0\0\0\0\1", b"",
                       4096, 3000, b"bench disk", *([200.0] * 10))
    return header(DOWNLOAD_STATS, uid, token, len(body)) + bytes(b ^ 0xE7 for b in body)


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


class Server:
    """kestra-tracker or the echo server on a free port of 127.0.0.1."""

    def __init__(self, argv, work, name):
        self.out = os.path.join(work, name + ".out")
        self.proc = subprocess.Popen(argv, stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            with open(self.out) as f:
                first = f.readline()
            if first.startswith("listening on 127.0.0.1:") and first.endswith("\n"):
                self.address = ("127.0.0.1", int(first.rsplit(":", 1)[1]))
                return
            time.sleep(0.05)
        raise SystemExit(name + " did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def tracker(work, *extra):
    return Server([TRACKER, "--bind", "127.0.0.1", "--port", "0", "--idle-seconds", "600", *extra], work, "tracker")


def udp(ip="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    s.settimeout(WAIT_S)
    return s


def address(prefix, i):
    """The i-th loopback address of 127.prefix.0.0/16, never a .0 or .255."""
    return f"127.{prefix}.{i // 254}.{i % 254 + 1}"


def log_in_many(server, count, prefix, keep=False):
    """count members from PER_ADDRESS ports of each address; their sockets
    and (uid, token) when keep, else the number accepted."""
    members, accepted = [], 0
    for a in range(0, (count + PER_ADDRESS - 1) // PER_ADDRESS):
        batch = [udp(address(prefix, a)) for _ in range(min(PER_ADDRESS, count - a * PER_ADDRESS))]
        for s in batch:
            s.sendto(login(), server.address)
        for s in batch:
            try:
                kind, uid, token = answer(s.recv(512))
            except socket.timeout:
                kind = None
            if kind == LOGIN_ACK:
                accepted += 1
                if keep:
                    members.append((s, uid, token))
                    continue
            s.close()
    return members if keep else accepted


def ask(s, datagram, to, until):
    """Round trips of one datagram until the time; their count."""
    n = 0
    while time.monotonic() < until:
        s.sendto(datagram, to)
        s.recv(512)
        n += 1
    return n


def peers(work):
    t = tracker(work)
    try:
        accepted = log_in_many(t, MEMBERS - 1, 1)
        asker = udp()
        asker.sendto(login(), t.address)
        kind, uid, token = answer(asker.recv(512))
        if kind != LOGIN_ACK:
            raise SystemExit("the asker was refused")
        request = header(REQUEST_PEERS, uid, token)
        asker.sendto(request, t.address)
        named = struct.unpack_from("<i", asker.recv(512), 20)[0]
        before = cpu_ns(t.proc.pid)
        n = ask(asker, request, t.address, time.monotonic() + SECONDS)
        ours = (cpu_ns(t.proc.pid) - before) / n / 1e9
    finally:
        t.stop()
    e = Server([ECHO, "127.0.0.1"], work, "echo")
    try:
        s = udp()
        before = cpu_ns(e.proc.pid)
        m = ask(s, request, e.address, time.monotonic() + SECONDS)
        ref = (cpu_ns(e.proc.pid) - before) / m / 1e9
    finally:
        e.stop()
    print(f"PEERS members={accepted + 1} named={named} requests={n} tracker_cpu_per_request_us={ours * 1e6:.1f} "
          f"echo_cpu_per_round_trip_us={ref * 1e6:.1f} echo_round_trips={m} (goal: tracker <= 50 us)")
    return ours, ref


def flood(work):
    t = tracker(work)
    try:
        ports = [udp() for _ in range(64)]
        for s in ports:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.setblocking(False)
        counts = {LOGIN_ACK: 0, LOGIN_REFUSE: 0}
        newcomer = udp("127.0.0.2")
        verdicts = []

        def try_newcomer():
            newcomer.sendto(login(), t.address)
            try:
                kind = answer(newcomer.recv(512))[0]
                verdicts.append("accepted" if kind == LOGIN_ACK else "refused")
            except socket.timeout:
                verdicts.append("no answer")

        def drain(s):
            while True:
                try:
                    kind = answer(s.recv(512))[0]
                except BlockingIOError:
                    return
                counts[kind] = counts.get(kind, 0) + 1

        started = time.monotonic()
        for i in range(FLOOD):
            s = ports[i % 64]
            try:
                s.sendto(login(), t.address)
            except BlockingIOError:
                pass
            drain(s)
            if i == FLOOD // 2:
                try_newcomer()
            if i % 200 == 199:
                pause = started + (i + 1) / FLOOD_RATE - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
        took = time.monotonic() - started
        time.sleep(0.5)
        for s in ports:
            drain(s)
        try_newcomer()
    finally:
        t.stop()
    print(f"FLOOD logins={FLOOD} seconds={took:.1f} from=127.0.0.1x64 acks={counts[LOGIN_ACK]} "
          f"refusals={counts[LOGIN_REFUSE]} newcomer_halfway={verdicts[0]} newcomer_after={verdicts[1]} "
          f"(goal: accepted)")


def statistics(work):
    db = os.path.join(work, "stats.sqlite")
    t = tracker(work, "--stats", db)
    try:
        members = log_in_many(t, STATS_MEMBERS, 2, keep=True)
        probes, answered, sent = [], 0, 0
        now = int(time.time())
        started = time.monotonic()
        step = 0.01
        for i in range(0, len(members), int(STATS_RATE * step)):
            for s, uid, token in members[i:i + int(STATS_RATE * step)]:
                s.sendto(stats(uid, token, now), t.address)
                sent += 1
            if i % int(STATS_RATE * 0.05) < int(STATS_RATE * step):
                p = udp(address(3, len(probes)))
                p.sendto(login(), t.address)
                probes.append(p)
            pause = started + (i + int(STATS_RATE * step)) / STATS_RATE - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        took = time.monotonic() - started
        for p in probes:
            try:
                p.settimeout(max(0.05, started + took + WAIT_S - time.monotonic()))
                p.recv(512)
                answered += 1
            except socket.timeout:
                pass
        time.sleep(3)  # rows waiting for the next write
    finally:
        t.stop()
    rows = sqlite3.connect(db).execute("SELECT count(*) FROM downloads").fetchone()[0] if os.path.exists(db) else 0
    print(f"STATS members={len(members)} sent={sent} seconds={took:.1f} stored={rows} "
          f"({100.0 * rows / max(sent, 1):.0f}%) probe_answers={answered}/{len(probes)}")


def main():
    work = tempfile.mkdtemp(prefix="kestra-bench-tracker.")
    try:
        result = None
        if "flood" in ONLY:
            flood(work)
        if "stats" in ONLY:
            statistics(work)
        if "peers" in ONLY:
            result = peers(work)
        if result:
            ours, ref = result
            print(f"RESULT name=tracker ours={ours:.9f} ref={ref:.9f} ratio={ref / ours:.3f}")
    finally:
        if os.environ.get("KEEP"):
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


main()
