#!/usr/bin/python3
"""Genuine requests answered while hostile clients hold what they can.

For each case, starts the gateway (Basic authentication on, a webhook secret set, a fresh
database) and a hostile crowd of clients that reopen as soon as the gateway closes them; once
the crowd has had time to fill what it can, a few genuine clients send their requests, each on a
new connection and pausing --pause seconds between them, for --seconds, and the share of them
answered 200 is printed. A figure of 95% or more is the target.

  python3 bench/availability.py --gateway build/rel/quor-gateway --seed build/rel/bench/state_seed
      [--cases webhook_trickle,refused_linger,...] [--seconds 30] [--warmup 15]
      [--descriptors 640]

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


class Crowd:
    """`count` hostile connections run by `processes` processes: each sends `opening` once
    connected, then `trickle` bytes a second (round and round), or reads `read_rate` bytes a
    second, and is reopened as soon as the gateway closes it. With `open_rate`, new silent
    connections are opened at that rate instead, each kept until the gateway closes it. With
    `hold`, a connection is kept (and trickles on) after the gateway has ended its side, until
    the gateway closes it altogether (which a send then learns). `per_second` bytes go every
    `tick` seconds."""

    def __init__(self, port, count=0, opening=b"", trickle=b"", per_second=1, read_rate=0,
                 open_rate=0, hold=False, processes=4, tick=1.0):
        self.port, self.opening, self.tick = port, opening, tick
        self.trickle, self.per_second, self.read_rate = trickle, per_second, read_rate
        self.hold = hold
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

    def connect(self, selector, members):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.read_rate:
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
                if events & selectors.EVENT_READ and not self.read_rate:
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
                        if self.read_rate:
                            # Read by the second only, below.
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
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.drop(selector, members, s)
        for s in list(members):
            s.close()


def genuine(port, kind, seconds, threads, pause):
    """Genuine requests of `kind` on new connections from `threads` clients for `seconds`, each
    client pausing `pause` seconds between its requests, as an agent's hook does between tool
    calls: (answered 200, asked)."""
    counts = {"ok": 0, "asked": 0, "failed": {}}
    lock = threading.Lock()
    until = time.monotonic() + seconds

    def one(n):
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
                elif kind == "pieces":
                    whole = request("POST", "/v1/write-attempts",
                                    ["Content-Type: application/json", AUTH], decision_body(n))
                    head_end = whole.index(b"\r\n\r\n") + 4
                    third = head_end // 3
                    for piece in (whole[:third], whole[third:2 * third]):
                        s.sendall(piece)
                        time.sleep(1)
                    s.sendall(whole[2 * third:])
                    deadline = time.monotonic() + 30
                else:
                    s.sendall(request("POST", "/v1/write-attempts",
                                      ["Content-Type: application/json", AUTH],
                                      decision_body(n)))
            except OSError:
                return "send failed"
            return status_of(s, deadline)

    def client(c):
        n = c * 1_000_000
        while time.monotonic() < until:
            n += 1
            status = one(n)
            ok = status == 200
            with lock:
                counts["asked"] += 1
                counts["ok"] += ok
                if not ok:
                    key = "no answer" if status is None else str(status)
                    counts["failed"][key] = counts["failed"].get(key, 0) + 1
            time.sleep(pause)

    pool = [threading.Thread(target=client, args=(c,)) for c in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return counts["ok"], counts["asked"], counts["failed"]


def crowd_for(case, port):
    hook = ("POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "X-GitHub-Event: push\r\n" + WRONG_SIGNATURE + "\r\n")
    if case == "webhook_trickle":
        return Crowd(port, 1100, (hook + "Content-Length: 100\r\n\r\n").encode(), b"{")
    if case == "refused_linger":
        return Crowd(port, 3000, request("POST", "/v1/write-attempts",
                                         ["Content-Type: application/json"])
                     .replace(b"Content-Length: 0", b"Content-Length: 1000"), b"{", hold=True,
                     tick=0.1)
    if case == "webhook_share":
        return Crowd(port, 128, (hook + "Content-Length: %d\r\n\r\n" % (2 << 20)).encode(),
                     b"{", per_second=2048)
    if case == "opener":
        return Crowd(port, open_rate=1000)
    if case == "auth_trickle":
        return Crowd(port, 1100, ("POST /v1/write-attempts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  + AUTH + "\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 1000\r\n\r\n").encode(), b"{")
    if case == "silent":
        return Crowd(port, 1100)
    if case == "slow_head":
        return Crowd(port, 1100, b"", ("POST /v1/write-attempts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "X-Padding: " + "p" * 4096).encode())
    if case == "slow_reader":
        return Crowd(port, 64, request("GET", "/api/state?range=all", [AUTH]), read_rate=1024)
    raise SystemExit("unknown case " + case)


GENUINE = {"webhook_share": "delivery", "opener": "pieces"}
CASES = ["webhook_trickle", "refused_linger", "webhook_share", "opener", "auth_trickle",
         "silent", "slow_head", "slow_reader"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--seed", help="bench/state_seed, for the slow readers' store")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--warmup", type=float, default=15)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--descriptors", type=int,
                        help="the gateway's descriptor limit, to put its cap below the crowds "
                             "(640: 512 places)")
    parser.add_argument("--pause", type=float, default=0.2,
                        help="seconds a genuine client waits between its requests")
    args = parser.parse_args()
    raise_descriptor_limit()

    print("%-16s %9s %9s %7s  %s" % ("case", "answered", "asked", "share", "crowd"))
    for case in args.cases.split(","):
        work = tempfile.mkdtemp(prefix="quor-availability-")
        gateway = crowd = None
        try:
            env = {"PATH": "/usr/bin:/bin", "QUOR_WATCH": "0", "QUOR_GATEWAY_USER": USER,
                   "QUOR_GATEWAY_PASSWORD": PASSWORD, "QUOR_GITHUB_WEBHOOK_SECRET": SECRET}
            if case == "slow_reader":
                if not args.seed:
                    raise SystemExit("slow_reader needs --seed")
                db = os.path.join(work, "state.sqlite")
                subprocess.run([args.seed, "--attempts", "30000", "--sqlite", db], check=True,
                               stdout=subprocess.DEVNULL)
                env["QUOR_GATEWAY_DB"] = db
            port = free_port()
            env["PORT"] = str(port)
            limit = None
            if args.descriptors:
                limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                   (args.descriptors, args.descriptors))
            gateway = subprocess.Popen([os.path.abspath(args.gateway)], cwd=work, env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       preexec_fn=limit)
            for _ in range(300):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            crowd = crowd_for(case, port)
            time.sleep(args.warmup)
            ok, asked, failed = genuine(port, GENUINE.get(case, "decision"), args.seconds, args.clients,
                                args.pause)
            print("%-16s %9d %9d %6.1f%%  opened %d, closed by the gateway %d%s" %
                  (case, ok, asked, 100.0 * ok / max(asked, 1), crowd.opened, crowd.closed,
                   "".join("; %s: %d" % item for item in sorted(failed.items()))),
                  flush=True)
        finally:
            if crowd:
                crowd.stop()
            if gateway:
                gateway.kill()
                gateway.wait()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
