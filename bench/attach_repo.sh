#!/usr/bin/env bash
# attach_repo against a long history. Seeds a durable SQLite store with N attempts over 60
# GitHub projects (bench/state_seed.cc), starts the gateway on it, and prints:
#   - GET /api/projects, the whole state view that the connector once read on every attach:
#     its time and bytes (the connector's client refuses answers over 32 MiB);
#   - attach_repo through the connector (quor-gateway --mcp, on standard input and output), each
#     call timed from its request line to its answer line: the first attach of a repository
#     the gateway does not know (it creates the project), then repeated attaches of a seeded
#     repository (the gateway answers the stored project). Each is given a local_path, so
#     nothing is cloned; without a GitHub credential the observation reads no tree.
# Target: at 100,000 attempts every attach answers in under 1 s.
#
#   bash bench/attach_repo.sh [--attempts N] [--calls N]
set -euo pipefail
cd "$(dirname "$0")/.."

attempts=100000
calls=20
while (($#)); do
  case $1 in
    --attempts) attempts=$2; shift ;;
    --calls) calls=$2; shift ;;
    *) echo "usage: bench/attach_repo.sh [--attempts N] [--calls N]" >&2; exit 2 ;;
  esac
  shift
done

source bench/build.sh
bench_build quor-gateway state_seed

work=$(mktemp -d "${TMPDIR:-/var/tmp}/quor-attach-bench.XXXXXX")
gateway_pid=
# No step may fail: the status of a child stopped here must not become the script's.
cleanup() {
  if [[ -n $gateway_pid ]]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

db="$work/attach.sqlite"
echo "# $("$build/bench/state_seed" --attempts "$attempts" --sqlite "$db")" >&2
port=$(free_port)
# No GitHub credential of this shell reaches the gateway.
env -i PATH=/usr/bin:/bin HOME="$work" PORT="$port" QUOR_GATEWAY_DB="$db" \
  "$build/quor-gateway" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
base="http://127.0.0.1:$port"

read -r listing_s listing_bytes < <(curl -s -o /dev/null -w '%{time_total} %{size_download}\n' \
  "$base/api/projects")
printf 'sqlite %s attempts: GET /api/projects %.0f ms, %s bytes (%.1f MiB; the client cap is 32 MiB)\n' \
  "$attempts" "$(awk -v t="$listing_s" 'BEGIN {print t*1000}')" "$listing_bytes" \
  "$(awk -v b="$listing_bytes" 'BEGIN {print b/1048576}')"

mkdir -p "$work/clone"
env -i PATH=/usr/bin:/bin HOME="$work" QUOR_GATEWAY="$base" \
  /usr/bin/python3 - "$build/quor-gateway" "$work/clone" "$calls" "$attempts" <<'PY'
import json, subprocess, sys, time

gateway, clone, calls, attempts = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
connector = subprocess.Popen([gateway, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
next_id = 0

def attach(repo):
    global next_id
    next_id += 1
    request = {"jsonrpc": "2.0", "id": next_id, "method": "tools/call",
               "params": {"name": "attach_repo",
                          "arguments": {"repo": repo, "local_path": clone}}}
    began = time.monotonic()
    connector.stdin.write(json.dumps(request) + "\n")
    connector.stdin.flush()
    line = connector.stdout.readline()
    elapsed = time.monotonic() - began
    result = json.loads(line)["result"]
    if result.get("isError"):
        sys.exit("attach_repo %s failed: %s" % (repo, result["content"][0]["text"]))
    return elapsed * 1000

first = attach("acme/bench-new")
repeats = sorted(attach("acme/app0") for _ in range(calls))
p50 = repeats[(len(repeats) - 1) // 2]
p99 = repeats[max(0, -(-len(repeats) * 99 // 100) - 1)]
print("sqlite %s attempts: attach_repo new repository %.0f ms; known repository p50 %.0f ms, "
      "p99 %.0f ms, max %.0f ms over %d calls (target: under 1000 ms)"
      % (attempts, first, p50, p99, repeats[-1], calls))
connector.stdin.close()
connector.wait()
PY
