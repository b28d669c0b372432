#!/usr/bin/env bash
# What a decision costs on the durable SQLite store, with the benchmark's mix of tool calls
# (bench/write_attempts.lua) on a fresh database, after 200 decisions of warm-up:
#   - instructions per decision, the whole process (valgrind --tool=callgrind), one client
#     sending one decision at a time; with --profile DIR the callgrind files are kept there
#     (callgrind_annotate --inclusive=yes compares them function by function);
#   - bytes written to the write-ahead log per decision (strace), from one client as above and
#     from 8 clients (wrk) for --seconds;
#   - with --pages, for the one client: the commits a decision and the pages a commit, and the
#     pages a decision of each table and index (each logged page named by its b-tree in the
#     database afterwards), so that two builds' logs compare page by page whatever the grouping.
# With --baseline BUILD (a folder holding another build's quor-gateway), that gateway is
# measured the same way first, for a figure before and after.
#
#   bash bench/decision_cost.sh [--baseline BUILD] [--decisions N] [--seconds N] [--profile DIR]
#                               [--pages]
# QUOR_BENCH_BUILD names a build folder to use instead of building build/bench-release.
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=
decisions=1000
seconds=10
profile=
pages=
while (($#)); do
  case $1 in
    --baseline) baseline=$(cd "$2" && pwd); shift ;;
    --decisions) decisions=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --profile) profile=$2; shift ;;
    --pages) pages=1; shift; continue ;;
    *) echo "usage: bench/decision_cost.sh [--baseline BUILD] [--decisions N] [--seconds N] [--profile DIR] [--pages]" >&2
       exit 2 ;;
  esac
  shift
done

if [[ -z ${QUOR_BENCH_BUILD:-} ]]; then
  source bench/build.sh
  bench_build quor-gateway
  QUOR_BENCH_BUILD=$build
fi
for tool in valgrind strace; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: installing $tool"
    apt-get install -y -q --no-install-recommends --no-upgrade "$tool" >/dev/null
  fi
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/quor-decision-cost.XXXXXX")
gateway_pid=
tracer_pid=
# No step may fail: the status of a child stopped here must not become the script's.
cleanup() {
  for pid in $tracer_pid $gateway_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_gateway BINARY [WRAPPER...]: a gateway on a fresh database, answering /healthz.
start_gateway() {
  local binary=$1
  shift
  port=$(free_port)
  rm -f "$work"/bench.sqlite*
  QUOR_GATEWAY_DB="$work/bench.sqlite" PORT=$port "$@" "$binary" >"$work/gateway.out" 2>&1 &
  gateway_pid=$!
  for _ in $(seq 600); do
    curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "bench: the gateway did not start:" >&2
  cat "$work/gateway.out" >&2
  exit 1
}
stop_gateway() {
  kill "$gateway_pid" 2>/dev/null || true
  wait "$gateway_pid" 2>/dev/null || true
  gateway_pid=
}

# decide N: N decisions from one client, one at a time, the mix in turn.
decide() {
  /usr/bin/python3 - "$port" "$1" "$work/bodies" <<'PY'
import http.client, sys
port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
bodies = open(path, 'rb').read().splitlines()
client = http.client.HTTPConnection('127.0.0.1', port)
for i in range(n):
    client.request('POST', '/v1/write-attempts', bodies[i % len(bodies)],
                   {'Content-Type': 'application/json'})
    answer = client.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f'bench: decision answered {answer.status}')
PY
}

# The log bytes of the trace $work/trace.*.
log_bytes() {
  /usr/bin/python3 - "$work"/trace.* <<'PY'
import fileinput, re, sys
total = 0
wal_hex = ''.join('\\x%02x' % c for c in b'-wal') + '>'  # the path as traced with --pages
for line in fileinput.input(sys.argv[1:]):
    if '-wal>' in line or wal_hex in line:
        written = re.search(r'= (\d+)\s*$', line)
        if written: total += int(written.group(1))
print(total)
PY
}
# The log's pages of the trace $work/trace.* (taken with trace_start pages): the commits, and the
# pages of each b-tree of the database $1, as "commits N" then "pages NAME N" lines. A frame is a
# 24-byte header (page number, then the database's size in pages on a commit, else 0) and the
# page, the first at byte 32 of the log.
log_pages() {
  sqlite3 "$1" "SELECT pageno, name FROM dbstat" >"$work/pages"
  /usr/bin/python3 - "$work/pages" "$work"/trace.* <<'PY'
import collections, fileinput, re, sys
owner = {}
for line in open(sys.argv[1]):
    page, name = line.rstrip('\n').split('|', 1)
    owner[int(page)] = name
wal = ''.join('\\x%02x' % c for c in b'-wal') + '>'
write = re.compile(r'pwrite64\(\d+<[^>]*>, "((?:\\x[0-9a-f]{2})*)"\.*, (\d+), (\d+)\)')
# The log as written, write by write: a write may start or end inside a frame (the log's writes
# are buffered), so a frame is read once the write that ends its first 8 bytes has landed.
commits, pages, log = 0, collections.Counter(), bytearray()
for line in fileinput.input(sys.argv[2:]):
    if wal not in line:
        continue
    m = write.search(line)
    if not m:
        continue
    data = bytes.fromhex(m.group(1).replace('\\x', ''))
    offset = int(m.group(3))
    end = offset + len(data)
    if len(log) < end:
        log.extend(bytes(end - len(log)))
    log[offset:end] = data
    frame = max(0, -(-(offset - 39) // 4120))
    while 32 + frame * 4120 + 7 < end:
        at = 32 + frame * 4120
        pages[owner.get(int.from_bytes(log[at:at + 4], 'big'), '(freed)')] += 1
        commits += int.from_bytes(log[at + 4:at + 8], 'big') != 0
        frame += 1
print('commits', commits)
for name, n in pages.most_common():
    print('pages', name, n)
PY
}

# trace_start [pages]: the writes of the gateway into $work/trace.*, a file a thread; with
# "pages" the whole buffers, hex-escaped (log_pages), else their sizes alone. One file a thread:
# in one file, a call that another thread's call interrupts is cut in two lines (unfinished,
# resumed), neither of which both names the log and holds the call's bytes.
trace_start() {
  local whole=()
  [[ ${1:-} == pages ]] && whole=(-s 4200000 -xx)
  rm -f "$work"/trace.*
  strace -ff -p "$gateway_pid" -e trace=pwrite64,pwritev,pwritev2,write -y "${whole[@]}" \
    -o "$work/trace" 2>/dev/null &
  tracer_pid=$!
  sleep 1
}
trace_stop() {
  sleep 1
  kill "$tracer_pid" 2>/dev/null || true
  wait "$tracer_pid" 2>/dev/null || true
  tracer_pid=
}

measure() {
  local name=$1 binary=$2/quor-gateway
  [[ -x $binary ]] || { echo "bench: no quor-gateway in $2" >&2; exit 1; }

  start_gateway "$binary" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p"
  if [[ ! -s $work/bodies ]]; then
    wrk -t1 -c1 -d1s -s bench/write_attempts.lua "http://127.0.0.1:$port/" -- --bodies \
      "$work/bodies" >/dev/null
  fi
  decide 200
  callgrind_control -z "$gateway_pid" >/dev/null 2>&1
  decide "$decisions"
  callgrind_control -d "$gateway_pid" >/dev/null 2>&1
  local dump
  dump=$(ls "$work"/callgrind.*.1)
  local instructions
  instructions=$(awk '/^summary:/ {print $2; exit}' "$dump")
  if [[ -n $profile ]]; then
    mkdir -p "$profile"
    cp "$dump" "$profile/$name.callgrind"
  fi
  stop_gateway
  rm -f "$work"/callgrind.*

  start_gateway "$binary"
  decide 200
  trace_start ${pages:+pages}
  decide "$decisions"
  trace_stop
  local alone
  alone=$(log_bytes)
  [[ -n $pages ]] && log_pages "$work/bench.sqlite" >"$work/pages.$name"
  local line requests grouped
  trace_start
  line=$(wrk -t8 -c8 -d"${seconds}s" -s bench/write_attempts.lua \
    "http://127.0.0.1:$port/v1/write-attempts" | tail -n 1)
  trace_stop
  requests=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["requests"])' "$line")
  grouped=$(log_bytes)
  stop_gateway

  /usr/bin/python3 - "$name" "$instructions" "$decisions" "$alone" "$grouped" "$requests" <<'PY'
import sys
name, instructions, n, alone, grouped, requests = sys.argv[1], *map(int, sys.argv[2:])
print(f'{name:10s} {instructions / n / 1e6:14.3f} {alone / n / 1024:16.1f} {grouped / requests / 1024:17.1f}')
PY
  if [[ -n $pages ]]; then
    /usr/bin/python3 - "$work/pages.$name" "$decisions" <<'PY'
import sys
n = int(sys.argv[2])
commits, pages = 0, []
for line in open(sys.argv[1]):
    word = line.split()
    if word[0] == 'commits':
        commits = int(word[1])
    else:
        pages.append((word[1], int(word[2])))
total = sum(count for _, count in pages)
print(f'  1 client: {commits / n:.3f} commits a decision, {total / max(commits, 1):.1f} log pages a '
      f'commit, {total / n:.2f} a decision:')
for name, count in pages:
    print(f'    {count / n:6.3f} {name}')
PY
  fi
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $decisions decisions from 1 client, ${seconds} s at 8"
printf '%-10s %14s %16s %17s\n' gateway M_instr/decision log_KB/decision log_KB/decision_8c
[[ -n $baseline ]] && measure baseline "$baseline"
measure this "$QUOR_BENCH_BUILD"
