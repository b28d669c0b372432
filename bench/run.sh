#!/usr/bin/env bash
# The main-road benchmark: builds in Release mode, starts the gateway on a loopback port with a
# fresh durable SQLite database (or, with --postgres, a throwaway PostgreSQL server), drives
# POST /v1/write-attempts from 1, 8 and 32 keep-alive clients, and prints per concurrency the
# decisions per second, latency, the ratio to this disk's small durable commit rate and the
# gateway's peak memory; then the micro-benchmarks and the CPU per decision outside the store.
# With --both, SQLite first and then PostgreSQL in the same run; the PostgreSQL table adds the
# ratio of its decisions per second to SQLite's at the same concurrency.
#
# With --checks it measures instead decisions with check runs on, against the tests' GitHub
# stand-in answering every call after 50 ms (three calls a decision), at 8 and 32 clients.
#
# With --state-view it runs instead the state view's scaling benchmark (bench/state_view.sh):
# GET /api/state over stores seeded with 10,000 and 100,000 attempts, and decision latency
# while dashboards poll.
#
#   bash bench/run.sh [--postgres | --both] [--checks | --state-view] [--seconds N]
set -euo pipefail
cd "$(dirname "$0")/.."

backend=sqlite
checks=0
state_view=0
seconds=10
while (($#)); do
  case $1 in
    --postgres) backend=postgres ;;
    --both) backend=both ;;
    --checks) checks=1 ;;
    --state-view) state_view=1 ;;
    --seconds) seconds=$2; shift ;;
    *) echo "usage: bench/run.sh [--postgres | --both] [--checks | --state-view] [--seconds N]" >&2
       exit 2 ;;
  esac
  shift
done
if ((state_view)); then
  exec bash bench/state_view.sh $([[ $backend == postgres ]] && echo --postgres)
fi

source bench/build.sh
bench_build quor-gateway quor_micro_bench github_fake_server

work=$(mktemp -d "${TMPDIR:-/var/tmp}/quor-bench.XXXXXX")
gateway_pid=
fake_pid=
# Runs on every exit: a child still running is stopped, and its status (143 after the TERM) must
# not become the script's, so no step here may fail.
cleanup() {
  local pid
  for pid in $gateway_pid $fake_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The disk's own rate of small durable commits, on the database's filesystem.
commit_rate=$(QUOR_BENCH_DIR="$work" "$build/bench/quor_micro_bench" \
  --benchmark_filter='BM_DiskSmallDurableCommit' --benchmark_format=json 2>/dev/null |
  /usr/bin/python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(round(b["commits_per_s"]))')

run_load() {
  local port
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  QUOR_GATEWAY_DB="$work/bench.sqlite" PORT=$port "$build/quor-gateway" >"$work/gateway.out" 2>&1 &
  gateway_pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  # With SQLite's rates of this run recorded (--both), the PostgreSQL table compares with them.
  local compare=
  [[ ${QUOR_DATA_STORE:-} == postgres && -s $work/sqlite_rates ]] && compare=1
  printf '%-8s %12s %10s %10s %10s %14s %12s' clients decisions/s p50_ms p99_ms max_ms vs_commit_rate peak_MiB
  [[ -n $compare ]] && printf ' %10s' vs_sqlite
  printf '\n'
  for clients in $clients_list; do
    local threads=$((clients < 8 ? clients : 8))
    local line
    line=$(wrk -t"$threads" -c"$clients" -d"${seconds}s" -s bench/write_attempts.lua \
      "http://127.0.0.1:$port/v1/write-attempts" | tail -n 1)
    local hwm
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$gateway_pid/status")
    /usr/bin/python3 - "$line" "$clients" "$commit_rate" "$hwm" "$work/sqlite_rates" "$compare" <<'PY'
import json, sys
r = json.loads(sys.argv[1]); clients = sys.argv[2]; rate = float(sys.argv[3]); hwm = int(sys.argv[4])
rates_file, compare = sys.argv[5], sys.argv[6]
dps = r["requests"] / (r["duration_us"] / 1e6)
line = (f'{clients:<8} {dps:12.0f} {r["p50_us"]/1000:10.2f} {r["p99_us"]/1000:10.2f} {r["max_us"]/1000:10.2f} '
        f'{dps/rate:13.0%} {hwm/1024:12.1f}')
if compare:
    sqlite = dict(l.split() for l in open(rates_file))
    line += f' {dps/float(sqlite[clients]):10.2f}'
else:
    with open(rates_file, 'a') as out:
        out.write(f'{clients} {dps}\n')
print(line + (f'  ({r["errors"]} errors)' if r["errors"] else ''))
PY
  done
  kill "$gateway_pid"; wait "$gateway_pid" 2>/dev/null || true; gateway_pid=
}

if ((checks)); then
  # The stand-in serves until its standard input closes: a fifo held open here.
  mkfifo "$work/fake.in"
  "$build/bench/github_fake_server" 50 "$work/app.pem" <"$work/fake.in" >"$work/fake.out" &
  fake_pid=$!
  exec 3>"$work/fake.in"
  for _ in $(seq 100); do [[ -s $work/fake.out ]] && break; sleep 0.05; done
  read -r fake_base fake_app_id <"$work/fake.out"
  export QUOR_GITHUB_CHECKS=1 QUOR_GITHUB_TEST_BASE=$fake_base QUOR_GITHUB_APP_ID=$fake_app_id
  export QUOR_GITHUB_APP_PRIVATE_KEY_FILE=$work/app.pem
  export QUOR_BENCH_HEAD_SHA=0123456789abcdef0123456789abcdef01234567
  echo "machine: $(nproc) cores, durable SQLite, check runs on; GitHub stand-in answers in 50 ms"
  echo "target: 80% of clients / (3 x 50 ms): 43/s at 8 clients, 170/s at 32"
  clients_list="8 32"
  run_load
  exec 3>&-  # the stand-in ends at the end of its input
  wait "$fake_pid" || true
  fake_pid=
  exit 0
fi
clients_list="1 8 32"

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -r)"
echo "disk: $commit_rate small durable commits/s (4 KiB write + fdatasync) in $work"
if [[ $backend != postgres ]]; then
  echo "store: durable SQLite (WAL) in $work"
  rm -f "$work/sqlite_rates"
  run_load
  [[ $backend == both ]] && echo
fi
if [[ $backend != sqlite ]]; then
  echo "store: PostgreSQL 15 (throwaway server)"
  export -f run_load
  export work build seconds commit_rate clients_list
  bash scripts/with_postgres.sh bash -c '
    export QUOR_DATA_STORE=postgres DATABASE_URL=$QUOR_TEST_DATABASE_URL; run_load'
fi

echo
echo "micro-benchmarks (CPU per operation):"
QUOR_BENCH_DIR="$work" "$build/bench/quor_micro_bench" \
  --benchmark_filter='BM_DigestPayload|BM_EnvelopeFromToolCall|BM_DecisionWorkOutsideStore|BM_EvaluateInMemory|BM_EvaluateDurableSqliteGroupOf8' \
  --benchmark_format=console 2>/dev/null | grep '^BM_'
