#!/usr/bin/python3
"""Narrowed polls of the state view while another client asks for the whole view back to back.

For each run, a copy of a seeded SQLite store (bench/state_seed) is served by a gateway pinned
to one core (taskset, as bench/state_view.sh does); one client asks for GET /api/state?range=all
(no narrowing) again as soon as it has it, while another asks for narrowed views in turn, each
half a second after the one before began: the index (limit=0), a room (project=ROOM&limit=200)
and a review link's look-up of an attempt (attempt=ID). Prints, per run, the largest and median time of each poll
and the whole views answered; at the end the largest of every run.

With several --gateway builds, their runs are interleaved (A B A B ...), so that the machine's
other load hits each alike.

  python3 bench/narrow_polls.py --gateway build/bench-release/quor-gateway --db SEEDED.sqlite \
      [--gateway OTHER_BUILD ...] [--runs 7] [--seconds 30] [--room project-0] \
      [--attempt attempt-bench-0] [--timeline FILE.json]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, target):
    """One GET read to the end on a new connection: (status line ok, bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Connection: close\r\n\r\n")
        buffer = bytearray(1 << 20)
        first = b""
        total = 0
        while True:
            n = s.recv_into(buffer)
            if n == 0:
                break
            total += n
            if len(first) < 16:
                first += bytes(buffer[:n])[:16]
        return first.startswith(b"HTTP/1.1 200"), total


def one_run(gateway_path, db, args, work):
    copy = os.path.join(work, "state.sqlite")
    shutil.copyfile(db, copy)
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "PORT": str(port), "QUOR_GATEWAY_DB": copy, "QUOR_WATCH": "0"}
    with open(os.path.join(work, "gateway.err"), "w") as err:
        gateway = subprocess.Popen(["taskset", "-c", args.pin, os.path.abspath(gateway_path)],
                                   cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=err)
    events = []
    lock = threading.Lock()
    stop = threading.Event()
    try:
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        # Warm: the first narrowed poll and the first whole view, as a dashboard left open
        # would have had them.
        get(port, "/api/state?range=all&project=all&limit=0")
        get(port, "/api/state?range=all")
        origin = time.monotonic()

        def record(kind, began, ended, ok, size):
            with lock:
                events.append({"kind": kind, "start": began - origin, "ms": (ended - began) * 1000,
                               "ok": ok, "bytes": size})

        def whole():
            while not stop.is_set():
                began = time.monotonic()
                ok, size = get(port, "/api/state?range=all")
                record("whole", began, time.monotonic(), ok, size)

        def poll():
            # One client, as one dashboard: the three polls in turn, each half a second after
            # the one before it began (or at once when that took longer).
            kinds = [
                ("index", "/api/state?range=all&project=all&limit=0"),
                ("room", f"/api/state?range=all&project={args.room}&limit=200"),
                ("attempt", f"/api/state?range=all&project=all&attempt={args.attempt}"),
            ]
            next_at = time.monotonic()
            i = 0
            while not stop.is_set():
                kind, target = kinds[i % len(kinds)]
                i += 1
                began = time.monotonic()
                ok, size = get(port, target)
                record(kind, began, time.monotonic(), ok, size)
                next_at += 0.5
                rest = next_at - time.monotonic()
                if rest > 0:
                    time.sleep(rest)
                else:
                    next_at = time.monotonic()

        threads = [threading.Thread(target=whole, daemon=True),
                   threading.Thread(target=poll, daemon=True)]
        for t in threads:
            t.start()
        time.sleep(args.seconds)
        stop.set()
        for t in threads:
            t.join()
        return events
    finally:
        gateway.kill()
        gateway.wait()
        os.remove(copy)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", action="append", required=True)
    parser.add_argument("--db", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--room", default="project-0")
    parser.add_argument("--attempt", default="attempt-bench-0")
    parser.add_argument("--pin", default="0", help="the gateway's cores (taskset -c)")
    parser.add_argument("--timeline", help="write every request's time to this JSON file")
    parser.add_argument("--log-dir", help="keep each run's gateway standard error here")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quor-narrow-polls-")
    timeline = []
    worst = {g: [] for g in args.gateway}
    try:
        for run in range(args.runs):
            for gateway in args.gateway:
                load = os.getloadavg()[0]
                events = one_run(gateway, args.db, args, work)
                if args.log_dir:
                    shutil.copyfile(os.path.join(work, "gateway.err"),
                                    os.path.join(args.log_dir, "run%d-%d.err" % (run + 1,
                                                 args.gateway.index(gateway))))
                timeline.append({"gateway": gateway, "run": run, "load": load, "events": events})
                parts = []
                largest = 0.0
                for kind in ("index", "room", "attempt"):
                    times = [e["ms"] for e in events if e["kind"] == kind]
                    failed = sum(1 for e in events if e["kind"] == kind and not e["ok"])
                    if not times:
                        continue
                    largest = max(largest, max(times))
                    parts.append("%s max %6.0f p50 %5.0f (%d%s)" % (
                        kind, max(times), statistics.median(times), len(times),
                        ", %d failed" % failed if failed else ""))
                wholes = [e["ms"] for e in events if e["kind"] == "whole"]
                worst[gateway].append(largest)
                print("run %d %-40s load %4.1f | %s | whole views %d, p50 %.0f ms" % (
                    run + 1, gateway[-40:], load, " | ".join(parts), len(wholes),
                    statistics.median(wholes) if wholes else 0), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if args.timeline:
            with open(args.timeline, "w") as out:
                json.dump(timeline, out)
    for gateway, values in worst.items():
        over = sum(1 for v in values if v > 1000)
        print("%s: largest narrowed poll per run (ms): %s; over 1 s in %d of %d runs" % (
            gateway, " ".join("%.0f" % v for v in values), over, len(values)))


if __name__ == "__main__":
    main()
