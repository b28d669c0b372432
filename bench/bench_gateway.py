"""A gateway started for a benchmark script: a free port, a database, the benchmark's settings."""

import http.client
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_gateway(binary, work, db, env_pairs):
    """The gateway `binary` in the folder `work` on the SQLite file `db` (unless `env_pairs`,
    "NAME=VALUE" texts, name another store), with the folder watch off; returns the process and
    its port once it answers /healthz."""
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "PORT": str(port), "QUOR_GATEWAY_DB": db, "QUOR_WATCH": "0"}
    for pair in env_pairs:
        name, _, value = pair.partition("=")
        env[name] = value
    gateway = subprocess.Popen([os.path.abspath(binary)], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            connection.request("GET", "/healthz")
            if connection.getresponse().status == 200:
                return gateway, port
        except OSError:
            time.sleep(0.1)
    gateway.kill()
    gateway.wait()
    raise SystemExit("the gateway did not start")
