#!/usr/bin/python3
"""The gateway's memory under repeated whole views of the state.

Seeds a SQLite store through bench/state_seed (or uses --db), starts the gateway on it and asks
for GET /api/state?range=all (the whole view, about 3.2 KB an attempt) from a few clients at once,
printing the gateway's resident memory every --every views. Memory that creeps with the number
of views shows as a last figure well above the one after the first --every views.

  python3 bench/view_memory.py --gateway build/rel/quor-gateway --seed build/rel/bench/state_seed \
      [--attempts 30000] [--views 10000] [--every 1000] [--clients 4] [--env NAME=VALUE ...]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_gateway import start_gateway


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def whole_view(port):
    """One GET of the whole view, read to the end; True when it came back 200 and whole."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(b"GET /api/state?range=all HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Connection: close\r\n\r\n")
        buffer = bytearray(1 << 20)
        first = b""
        tail = b""
        while True:
            n = s.recv_into(buffer)
            if n == 0:
                break
            if len(first) < 16:
                first += bytes(buffer[:16])
            tail = (tail + bytes(buffer[max(0, n - 8):n]))[-8:]
        return first.startswith(b"HTTP/1.1 200") and tail.endswith(b"0\r\n\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--seed")
    parser.add_argument("--db", help="a seeded database to copy instead of seeding")
    parser.add_argument("--attempts", type=int, default=30000)
    parser.add_argument("--views", type=int, default=10000)
    parser.add_argument("--every", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--env", action="append", default=[])
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quor-view-memory-")
    gateway = None
    try:
        db = os.path.join(work, "state.sqlite")
        if args.db:
            shutil.copyfile(args.db, db)
        else:
            subprocess.run([args.seed, "--attempts", str(args.attempts), "--sqlite", db],
                           check=True, stdout=sys.stderr)
        gateway, port = start_gateway(args.gateway, work, db, args.env)

        lock = threading.Lock()
        counts = {"asked": 0, "done": 0, "failed": 0}
        marks = []
        started = time.monotonic()

        def client():
            while True:
                with lock:
                    if counts["asked"] >= args.views:
                        return
                    counts["asked"] += 1
                ok = whole_view(port)
                with lock:
                    counts["done"] += 1
                    counts["failed"] += 0 if ok else 1
                    if counts["done"] % args.every == 0:
                        mark = (counts["done"], rss_mib(gateway.pid), time.monotonic() - started)
                        marks.append(mark)
                        print("views %6d: RSS %7.1f MiB (%.0f s)" % mark, flush=True)

        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if marks:
            first, last = marks[0], marks[-1]
            print("RSS after %d views %.1f MiB, after %d views %.1f MiB: %+.1f%%; %d failed" %
                  (first[0], first[1], last[0], last[1], 100 * (last[1] / first[1] - 1),
                   counts["failed"]))
    finally:
        if gateway:
            gateway.kill()
            gateway.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
