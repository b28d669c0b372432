#!/usr/bin/python3
"""Genuine requests answered while hostile clients hold what they can.

For each case, starts the gateway (pinned to one core; Basic authentication on unless the case
says off, a webhook secret set, a fresh database) and hostile crowds of clients that reopen as
soon as the gateway closes them; once the crowds have had time to fill what they can, a few
genuine clients of each kind the case names send their requests, each on a new connection and
pausing --pause seconds between them, for --seconds, and the share of them answered 200 is
printed, with the gateway's peak resident memory. A figure of 95% or more is the target.

  python3 bench/availability.py --gateway build/rel/quor-gateway --seed build/rel/bench/state_seed
      [--cases webhook_trickle,refused_linger,...] [--seconds 30] [--warmup 15]
      [--descriptors 640] [--gateway-cpus 7]

Cases (the crowd; the genuine requests):
  webhook_trickle  1,100 webhook heads with a well-formed wrong signature, Content-Length: 100,
                   then a byte a second; decisions on new connections
  refused_linger   3,000 POSTs without credentials that declare a body and keep the connection
                   open after their 401, sending a byte of it every 100 ms; decisions
  webhook_share    128 webhook bodies declaring 2 MiB, sent at 2 KiB/s; signed deliveries
  opener           an opener of 1,000 silent connections a second; decisions whose head comes
                   in 3 pieces over 2 s
  auth_trickle     1,100 authenticated POSTs declaring 1,000 bytes, a byte a second; decisions
  silent           1,100 connections that send nothing; decisions
  slow_head        1,100 heads of 4 KiB sent a byte a second; decisions
  slow_reader      64 readers of the whole view (30,000 attempts) at 1 KiB/s; decisions
  growing_heads    2,000 heads growing by 300 bytes every 250 ms toward the 32 KiB limit;
                   decisions sent whole, in 3 pieces over 2 s, and after a 1 s pause
  growing_heads_4k the same with 4,000 heads
  slow_bodies      17,000 POSTs to /v1/write-attempts declaring 100 bytes, a byte a second,
                   authentication off; decisions
  slow_bodies_auth the same with authentication on, the crowd with credentials
  budgets          4,000 growing heads, 1,100 authenticated bodies of 2 MiB (64 KiB at once,
                   then 2 KiB/s), 128 webhook bodies of 2 MiB at 2 KiB/s, at once: the head and
                   body budgets full; decisions
  everything       those three beside 11,000 silent connections, 1,100 webhook trickles, 1,000
                   held refusals, 1,100 authenticated trickles, 1,100 slow heads, 64 slow readers
                   and 200 readers of the whole view that never read: more than the 16,384
                   places, every budget full; decisions
"""

import argparse
import base64
import errno
import hashlib
import hmac
import multiprocessing
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

USER, PASSWORD, SECRET = "ops", "pw", "hook secret"
AUTH = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
WRONG_SIGNATURE = "X-Hub-Signature-256: sha256=" + "a" * 64


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(method, target, headers=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"] + list(headers)
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def decision_body(n):
    return ('{"origin":"cursor_hook","actor_id":"agent-bench","operation":"edit","payload":'
            '{"repo":"acme/app","arguments":{"path":"src/%d.py","diff":"+x"}}}' % n).encode()


def status_of(sock, deadline):
    """The status of the answer on `sock`, or None when none came before the deadline."""
    data = b""
    while b"\r\n" not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(4096)
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


def closed_by_peer(s):
    """Whether the peer closed or reset the connection, bytes it sent still unread or not."""
    state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    return state in (TCP_CLOSE, TCP_CLOSE_WAIT)


class Crowd:
    """`count` hostile connections run by `processes` processes: each sends `opening` once
    connected, then `per_second` bytes of `trickle` every `tick` seconds (round and round), or
    reads `read_rate` bytes every tick, or with `never_read` reads nothing at all, and is
    reopened as soon as the gateway closes it. With `open_rate`, new silent connections are
    opened at that rate instead, each kept until the gateway closes it. With `hold`, a
    connection is kept (and trickles on) after the gateway has ended its side, until the
    gateway closes it altogether (which a send then learns)."""

    def __init__(self, port, count=0, opening=b"", trickle=b"", per_second=1, read_rate=0,
                 open_rate=0, hold=False, processes=None, tick=1.0, never_read=False):
        self.port, self.opening, self.tick = port, opening, tick
        self.trickle, self.per_second, self.read_rate = trickle, per_second, read_rate
        self.hold, self.never_read = hold, never_read
        if processes is None:
            processes = max(1, min(4, (count + 999) // 1000)) if count else 4
        self.opened_count = multiprocessing.Value("q", 0)
        self.closed_count = multiprocessing.Value("q", 0)
        self.stopping = multiprocessing.Event()
        self.workers = []
        for i in range(processes):
            share = count // processes + (1 if i < count % processes else 0)
            worker = multiprocessing.Process(target=self.run,
                                             args=(share, open_rate / processes), daemon=True)
            worker.start()
            self.workers.append(worker)

    @property
    def opened(self):
        return self.opened_count.value

    @property
    def closed(self):
        return self.closed_count.value

    def stop(self):
        self.stopping.set()
        for worker in self.workers:
            worker.join()

    def quiet(self):
        """Reads nothing once the opening is sent."""
        return self.read_rate or self.never_read

    def connect(self, selector, members):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.quiet():
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        members[s] = {"sent": 0, "trickled": 0}
        selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        with self.opened_count.get_lock():
            self.opened_count.value += 1
        return True

    def drop(self, selector, members, s):
        if members[s].get("registered", True):
            selector.unregister(s)
        del members[s]
        s.close()
        with self.closed_count.get_lock():
            self.closed_count.value += 1

    def run(self, wanted, open_rate):
        selector = selectors.DefaultSelector()
        members = {}
        next_tick = time.monotonic() + self.tick
        next_open = time.monotonic()
        while not self.stopping.is_set():
            now = time.monotonic()
            if open_rate:
                next_open = max(next_open, now - 1)
                while next_open <= now:
                    self.connect(selector, members)
                    next_open += 1.0 / open_rate
            else:
                # A few hundred at a time: a burst beyond the listen backlog only waits for
                # the kernel's retries.
                for _ in range(min(256, wanted - len(members))):
                    self.connect(selector, members)
            for key, events in selector.select(timeout=0.005):
                s, member = key.fileobj, members.get(key.fileobj)
                if member is None:
                    continue
                gone = False
                if events & selectors.EVENT_READ and not self.quiet():
                    try:
                        gone = not s.recv(65536)
                    except BlockingIOError:
                        pass
                    except OSError:
                        gone = True
                    if gone and self.hold:
                        # The gateway ended its side: held, trickling, until it closes.
                        gone = False
                        selector.unregister(s)
                        member["registered"] = False
                        continue
                if not gone and events & selectors.EVENT_WRITE:
                    if member["sent"] < len(self.opening):
                        try:
                            member["sent"] += s.send(self.opening[member["sent"]:])
                        except BlockingIOError:
                            pass
                        except OSError:
                            gone = True
                    if not gone and member["sent"] >= len(self.opening):
                        if self.quiet():
                            # Read by the tick only, below.
                            selector.unregister(s)
                            member["registered"] = False
                        else:
                            selector.modify(s, selectors.EVENT_READ)
                if gone:
                    self.drop(selector, members, s)
            if time.monotonic() >= next_tick:
                next_tick = max(next_tick + self.tick, time.monotonic())
                for s, member in list(members.items()):
                    if s not in members or member["sent"] < len(self.opening):
                        continue
                    try:
                        if self.trickle:
                            at = member["trickled"]
                            piece = bytes(self.trickle[(at + k) % len(self.trickle)]
                                          for k in range(self.per_second))
                            member["trickled"] += s.send(piece)
                        if self.read_rate and not s.recv(self.read_rate):
                            self.drop(selector, members, s)
                        elif self.never_read and closed_by_peer(s):
                            self.drop(selector, members, s)
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.drop(selector, members, s)
        for s in list(members):
            s.close()


def genuine(port, kinds, seconds, threads, pause):
    """Genuine requests of each of `kinds` on new connections, from `threads` clients of each
    kind at once, for `seconds`, each client pausing `pause` seconds between its requests, as an
    agent's hook does between tool calls: per kind, (answered 200, asked, failures by kind)."""
    counts = {kind: {"ok": 0, "asked": 0, "failed": {}} for kind in kinds}
    lock = threading.Lock()
    until = time.monotonic() + seconds

    def one(kind, n):
        with socket.socket() as s:
            s.settimeout(30)
            deadline = time.monotonic() + 30
            try:
                s.connect(("127.0.0.1", port))
                if kind == "delivery":
                    body = b'{"zen":"Keep it logically awesome.","hook_id":%d}' % n
                    mac = hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
                    s.sendall(request("POST", "/api/github/webhook", [
                        "Content-Type: application/json", "X-GitHub-Event: ping",
                        f"X-GitHub-Delivery: bench-{n}", f"X-Hub-Signature-256: sha256={mac}"],
                        body))
                    return status_of(s, deadline)
                whole = request("POST", "/v1/write-attempts",
                                ["Content-Type: application/json", AUTH], decision_body(n))
                if kind == "pieces":
                    head_end = whole.index(b"\r\n\r\n") + 4
                    third = head_end // 3
                    for piece in (whole[:third], whole[third:2 * third]):
                        s.sendall(piece)
                        time.sleep(1)
                    whole = whole[2 * third:]
                elif kind == "pause":
                    time.sleep(1)
                s.sendall(whole)
                deadline = time.monotonic() + 30
            except OSError:
                return "send failed"
            return status_of(s, deadline)

    def client(kind, c):
        n = c * 1_000_000
        while time.monotonic() < until:
            n += 1
            status = one(kind, n)
            ok = status == 200
            with lock:
                count = counts[kind]
                count["asked"] += 1
                count["ok"] += ok
                if not ok:
                    key = "no answer" if status is None else str(status)
                    count["failed"][key] = count["failed"].get(key, 0) + 1
            time.sleep(pause)

    pool = [threading.Thread(target=client, args=(kind, c + 100 * k))
            for k, kind in enumerate(kinds) for c in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return {kind: (c["ok"], c["asked"], c["failed"]) for kind, c in counts.items()}


HOOK = ("POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "X-GitHub-Event: push\r\n" + WRONG_SIGNATURE + "\r\n")


def decision_head(length, credentials=True):
    return ("POST /v1/write-attempts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            + (AUTH + "\r\n" if credentials else "")
            + "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % length).encode()


# Each crowd: the arguments of a Crowd besides the port.
CROWDS = {
    "webhook_trickle": lambda n=1100: dict(count=n, opening=(HOOK + "Content-Length: 100\r\n\r\n")
                                           .encode(), trickle=b"{"),
    "refused_linger": lambda n=3000: dict(count=n, opening=decision_head(1000, False),
                                          trickle=b"{", hold=True, tick=0.1),
    "webhook_share": lambda n=128: dict(count=n, opening=(HOOK + "Content-Length: %d\r\n\r\n"
                                                          % (2 << 20)).encode(),
                                        trickle=b"{", per_second=2048),
    "opener": lambda n=1000: dict(open_rate=n),
    "auth_trickle": lambda n=1100: dict(count=n, opening=decision_head(1000), trickle=b"{"),
    "silent": lambda n=1100: dict(count=n),
    "slow_head": lambda n=1100: dict(count=n, trickle=("POST /v1/write-attempts HTTP/1.1\r\n"
                                                       "Host: 127.0.0.1\r\nX-Padding: "
                                                       + "p" * 4096).encode()),
    "slow_reader": lambda n=64: dict(count=n, opening=request("GET", "/api/state?range=all",
                                                              [AUTH]), read_rate=1024),
    "never_reader": lambda n=200: dict(count=n, opening=request("GET", "/api/state?range=all",
                                                                [AUTH]), never_read=True),
    # 300 bytes every 250 ms of a head that never ends before the 32 KiB limit.
    "growing_heads": lambda n=2000: dict(count=n, trickle=("POST /v1/write-attempts HTTP/1.1\r\n"
                                                           "Host: 127.0.0.1\r\nX-Padding: "
                                                           + "p" * 40000).encode(),
                                         per_second=300, tick=0.25),
    "slow_bodies": lambda n=17000, credentials=False: dict(
        count=n, opening=decision_head(100, credentials), trickle=b"{"),
    # 64 KiB at once, then 2 KiB/s: above the minimum rate.
    "auth_share": lambda n=1100: dict(count=n, opening=decision_head(2 << 20) + b"{" * 65536,
                                      trickle=b"{", per_second=2048),
}

BUDGETS = [("growing_heads", {"n": 4000}), ("auth_share", {}), ("webhook_share", {})]

# Each case: its crowds (name and arguments), the genuine kinds, and whether Basic
# authentication is on. The readers' store holds 30,000 attempts, 300 where the case is about
# memory: the view's own building (hundreds of MiB at 30,000) is not the connections'; at 300
# it is still streamed, in 4 pieces.
CASES = {
    "webhook_trickle": ([("webhook_trickle", {})], ["decision"], True),
    "refused_linger": ([("refused_linger", {})], ["decision"], True),
    "webhook_share": ([("webhook_share", {})], ["delivery"], True),
    "opener": ([("opener", {})], ["pieces"], True),
    "auth_trickle": ([("auth_trickle", {})], ["decision"], True),
    "silent": ([("silent", {})], ["decision"], True),
    "slow_head": ([("slow_head", {})], ["decision"], True),
    "slow_reader": ([("slow_reader", {})], ["decision"], True),
    "growing_heads": ([("growing_heads", {})], ["decision", "pieces", "pause"], True),
    "growing_heads_4k": ([("growing_heads", {"n": 4000})], ["decision", "pieces", "pause"], True),
    "slow_bodies": ([("slow_bodies", {})], ["decision"], False),
    "slow_bodies_auth": ([("slow_bodies", {"credentials": True})], ["decision"], True),
    "budgets": (BUDGETS, ["decision"], True),
    "everything": (BUDGETS + [("silent", {"n": 11000}), ("webhook_trickle", {}),
                              ("refused_linger", {"n": 1000}), ("auth_trickle", {}),
                              ("slow_head", {}), ("slow_reader", {}), ("never_reader", {})],
                   ["decision", "pieces"], True),
}
SEEDED = {"everything": 300}
DEFAULT_CASES = ["webhook_trickle", "refused_linger", "webhook_share", "opener", "auth_trickle",
                 "silent", "slow_head", "slow_reader", "growing_heads", "growing_heads_4k",
                 "slow_bodies", "slow_bodies_auth"]


def memory_mib(pid, field="VmHWM"):
    """A memory figure of the process's status (VmHWM: its most resident memory so far), in
    MiB."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def start_gateway(path, work, env, port, preexec):
    """The gateway at `path`, started in `work` with `env` (`preexec` run in the child first),
    once its port takes connections."""
    gateway = subprocess.Popen([os.path.abspath(path)], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=preexec)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    return gateway


def slow_readers(port, groups, give_up):
    """Readers of the whole view at a fixed rate, each group (name, bytes a second, receive
    buffer or None for the kernel's own, count) at once: per group, for each reader, when the
    gateway reset its connection (its socket's state, seconds from the first byte) and when the
    reader learned of it (a read failed, once what its socket held was read), or None."""
    results = {name: [] for name, _, _, _ in groups}
    lock = threading.Lock()

    def read(name, rate, buffer):
        cut = learned = None
        with socket.socket() as s:
            if buffer:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
            s.settimeout(60)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(request("GET", "/api/state?range=all", [AUTH]))
                first = None
                while True:
                    try:
                        data = s.recv(rate)
                    except OSError:
                        data = b""
                    now = time.monotonic()
                    if first is None:
                        first = now
                    if cut is None and closed_by_peer(s):
                        cut = now - first
                    if not data:
                        learned = now - first
                        break
                    if data.endswith(b"\r\n0\r\n\r\n") or now - first > give_up:
                        break
                    time.sleep(1)
            except OSError:
                pass
        with lock:
            results[name].append((cut, learned))

    pool = [threading.Thread(target=read, args=(name, rate, buffer))
            for name, rate, buffer, count in groups for _ in range(count)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return results


def reader_cut(args):
    """The gateway (pinned as for the cases) with a store of 30,000 attempts, and readers of the
    whole view below and above the minimum rate."""
    work = tempfile.mkdtemp(prefix="quor-availability-")
    gateway = None
    try:
        db = os.path.join(work, "state.sqlite")
        subprocess.run([args.seed, "--attempts", str(args.attempts or 30000), "--sqlite", db],
                       check=True, stdout=subprocess.DEVNULL)
        port = free_port()
        env = {"PATH": "/usr/bin:/bin", "QUOR_WATCH": "0", "QUOR_GATEWAY_USER": USER,
               "QUOR_GATEWAY_PASSWORD": PASSWORD, "QUOR_GATEWAY_DB": db, "PORT": str(port)}
        gateway = start_gateway(args.gateway, work, env, port, args.pin)
        groups = [("512 B/s, 4 KiB buffer", 512, 4096, 8), ("512 B/s, kernel's buffer", 512,
                                                             None, 8),
                  ("2 KiB/s, kernel's buffer", 2048, None, 4)]
        results = slow_readers(port, groups, args.reader_seconds)
        print("%-26s %6s %14s %14s" % ("readers", "cut", "reset at s", "learned at s"))
        for name, _, _, _ in groups:
            cuts = [c for c, _ in results[name] if c is not None]
            learned = [l for _, l in results[name] if l is not None]
            span = lambda v: "%.0f-%.0f" % (min(v), max(v)) if v else "-"
            print("%-26s %3d/%-2d %14s %14s" % (name, len(cuts), len(results[name]), span(cuts),
                                                span(learned)), flush=True)
    finally:
        if gateway:
            gateway.kill()
            gateway.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--seed", help="bench/state_seed, for the slow readers' store")
    parser.add_argument("--cases", default=",".join(DEFAULT_CASES),
                        help="cases by name, or crowds by name (NAME or NAME:COUNT joined by +) "
                             "beside genuine decisions")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--warmup", type=float, default=15)
    parser.add_argument("--clients", type=int, default=4, help="genuine clients of each kind")
    parser.add_argument("--descriptors", type=int,
                        help="the gateway's descriptor limit, to put its cap below the crowds "
                             "(640: 512 places)")
    parser.add_argument("--pause", type=float, default=0.2,
                        help="seconds a genuine client waits between its requests")
    parser.add_argument("--attempts", type=int,
                        help="attempts in the readers' store (default 30,000; 300 for the "
                             "memory cases)")
    parser.add_argument("--gateway-cpus", default=str(os.cpu_count() - 1),
                        help="the cores the gateway runs on (a list for taskset -c); "
                             "'all' for no pinning")
    parser.add_argument("--reader-cut", action="store_true",
                        help="instead of the cases: when readers of the whole view at 512 B/s "
                             "are cut, and that readers at 2 KiB/s are not")
    parser.add_argument("--reader-seconds", type=float, default=420,
                        help="how long a reader reads at most, with --reader-cut")
    args = parser.parse_args()
    raise_descriptor_limit()
    cpus = None
    if args.gateway_cpus != "all":
        cpus = set()
        for part in args.gateway_cpus.split(","):
            low, _, high = part.partition("-")
            cpus.update(range(int(low), int(high or low) + 1))
    args.pin = lambda: os.sched_setaffinity(0, cpus) if cpus else None
    if args.reader_cut:
        if not args.seed:
            raise SystemExit("--reader-cut needs --seed")
        return reader_cut(args)

    print("%-20s %9s %9s %7s %8s %8s  %s" % ("case", "answered", "asked", "share", "start_MiB",
                                              "peak_MiB", "crowd"))
    for case in args.cases.split(","):
        if case in CASES:
            crowds_wanted, kinds, with_auth = CASES[case]
        else:
            crowds_wanted, kinds, with_auth = [], ["decision"], True
            for part in case.split("+"):
                name, _, count = part.partition(":")
                if name not in CROWDS:
                    raise SystemExit("unknown case or crowd " + name)
                crowds_wanted.append((name, {"n": int(count)} if count else {}))
        work = tempfile.mkdtemp(prefix="quor-availability-")
        gateway = None
        crowds = []
        try:
            env = {"PATH": "/usr/bin:/bin", "QUOR_WATCH": "0",
                   "QUOR_GITHUB_WEBHOOK_SECRET": SECRET}
            if with_auth:
                env.update({"QUOR_GATEWAY_USER": USER, "QUOR_GATEWAY_PASSWORD": PASSWORD})
            if any(name in ("slow_reader", "never_reader") for name, _ in crowds_wanted):
                if not args.seed:
                    raise SystemExit(case + " needs --seed")
                db = os.path.join(work, "state.sqlite")
                attempts = str(args.attempts or SEEDED.get(case, 30000))
                subprocess.run([args.seed, "--attempts", attempts, "--sqlite", db], check=True,
                               stdout=subprocess.DEVNULL)
                env["QUOR_GATEWAY_DB"] = db
            port = free_port()
            env["PORT"] = str(port)

            def limits():
                if args.descriptors:
                    resource.setrlimit(resource.RLIMIT_NOFILE,
                                       (args.descriptors, args.descriptors))
                if cpus:
                    os.sched_setaffinity(0, cpus)

            gateway = start_gateway(args.gateway, work, env, port, limits)
            # Resident once started, before any crowd.
            time.sleep(1)
            start = memory_mib(gateway.pid, "VmRSS")
            for name, arguments in crowds_wanted:
                crowds.append(Crowd(port, **CROWDS[name](**arguments)))
            time.sleep(args.warmup)
            results = genuine(port, kinds, args.seconds, args.clients, args.pause)
            peak = memory_mib(gateway.pid)
            opened = sum(crowd.opened for crowd in crowds)
            closed = sum(crowd.closed for crowd in crowds)
            for kind, (ok, asked, failed) in results.items():
                print("%-20s %9d %9d %6.1f%% %9.1f %8.1f  opened %d, closed by the gateway %d%s" %
                      (case + (" " + kind if len(kinds) > 1 else ""), ok, asked,
                       100.0 * ok / max(asked, 1), start, peak, opened, closed,
                       "".join("; %s: %d" % item for item in sorted(failed.items()))),
                      flush=True)
        finally:
            for crowd in crowds:
                crowd.stop()
            if gateway:
                gateway.kill()
                gateway.wait()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
