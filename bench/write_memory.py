#!/usr/bin/python3
"""The gateway's memory under a stream of large writes.

Starts the gateway on a fresh SQLite store (or PostgreSQL with --env QUOR_DATA_STORE=postgres
--env DATABASE_URL=...) and sends hook writes whose bodies are just under the 2 MiB limit, from
--clients clients each sending one after another, printing the gateway's resident memory (and
the anonymous part of it) after 1, 10, 50, 100, 200, ... writes and at the end. With --protect
CLASS the room protects that class and the writes are of it, so each is held (its payload is
stored twice). Memory that stays with the number of writes shows as a last figure well above
the one after the first 50.

  python3 bench/write_memory.py --gateway build/bench-release/quor-gateway \\
      [--writes 300] [--clients 1] [--protect business_logic] [--env NAME=VALUE ...]
"""

import argparse
import collections
import http.client
import json
import os
import shutil
import tempfile
import threading
import time

from bench_gateway import start_gateway

BODY_LIMIT = 2 * 1024 * 1024  # the gateway's request-body limit, bytes
ROOM = "write-memory"


def memory_mib(pid):
    """Resident and anonymous resident memory, MiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                fields[key] = int(value.split()[0]) / 1024
    return fields.get("VmRSS", 0.0), fields.get("RssAnon", 0.0)


def write_body(index, path):
    """A Claude hook's Write whose JSON body is just under the limit."""
    request = {"origin": "claude_hook", "actor_id": "claude", "operation": "Write",
               "payload": {"project_id": ROOM,
                           "arguments": {"file_path": path.format(index), "content": ""}}}
    room = BODY_LIMIT - len(json.dumps(request)) - 1024
    line = "x" * 62 + "\n"  # 64 bytes once written in JSON
    request["payload"]["arguments"]["content"] = line * (room // 64)
    return json.dumps(request).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--writes", type=int, default=300)
    parser.add_argument("--clients", type=int, default=1)
    parser.add_argument("--protect", help="an action class the room protects; writes are of it")
    parser.add_argument("--env", action="append", default=[])
    args = parser.parse_args()
    # A file of the protected class, or notes the room lets through.
    path = {"business_logic": "src/payments/p{}.py", None: "notes/n{}.txt"}.get(args.protect)
    if path is None:
        parser.error("--protect: only business_logic is known to this benchmark")

    work = tempfile.mkdtemp(prefix="quor-write-memory-")
    gateway = None
    try:
        gateway, port = start_gateway(args.gateway, work, os.path.join(work, "zolt.sqlite"),
                                      args.env)
        rss, anon = memory_mib(gateway.pid)
        print(f"start: {rss:.1f} MiB (anonymous {anon:.1f})", flush=True)
        if args.protect:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            connection.request("POST", "/api/protect/classes", json.dumps(
                {"classes": [args.protect], "operator_id": "bench", "project_id": ROOM}),
                {"Content-Type": "application/json"})
            answer = connection.getresponse()
            answer.read()
            if answer.status != 200:
                raise SystemExit(f"protecting {args.protect} answered {answer.status}")

        marks = {1, 10, 50, 100, 200, 300, 500, 1000, 2000, args.writes}
        lock = threading.Lock()
        sent = 0
        done = 0
        outcomes = collections.Counter()
        started = time.monotonic()

        def client():
            nonlocal sent, done
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            while True:
                with lock:
                    if sent >= args.writes:
                        return
                    index = sent
                    sent += 1
                connection.request("POST", "/v1/write-attempts", write_body(index, path),
                                   {"Content-Type": "application/json"})
                answer = connection.getresponse()
                body = answer.read()
                outcome = str(answer.status)
                if answer.status == 200:
                    outcome = json.loads(body).get("disposition", outcome)
                with lock:
                    outcomes[outcome] += 1
                    done += 1
                    if done in marks:
                        rss, anon = memory_mib(gateway.pid)
                        print(f"after {done} writes: {rss:.1f} MiB (anonymous {anon:.1f})",
                              flush=True)

        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - started
        time.sleep(1)
        rss, anon = memory_mib(gateway.pid)
        print(f"{args.writes} writes of {len(write_body(0, path))} bytes from {args.clients} "
              f"client(s) in {elapsed:.1f} s ({dict(outcomes)}); 1 s later: {rss:.1f} MiB "
              f"(anonymous {anon:.1f})")
    finally:
        if gateway is not None:
            gateway.terminate()
            gateway.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
