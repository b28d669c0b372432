#!/usr/bin/env bash
# The state view's scaling benchmark. For each size (10,000 and 100,000 attempts) it seeds a
# durable SQLite store through the Runtime (bench/state_seed.cc; with --postgres a schema of a
# throwaway PostgreSQL server), starts the gateway on it pinned to one core (taskset), and prints:
#   - GET /api/state?range=all (the whole view), the dashboard's narrowed polls (the index,
#     range=all&project=all&limit=0; all rooms, limit=200; one room, project=project-0&limit=200)
#     and ?range=24h&project=project-0: the first (cold) request, then p50/p99 time per request,
#     the gateway's CPU time per request (what the request costs on a core of its own, whatever
#     else the machine runs) and the answer's bytes;
#   - POST /v1/write-attempts p99 at 8 clients, without and with three dashboards each polling
#     all rooms (range=all&project=all&limit=200) every 4 s, as the dashboard page does; at
#     100,000 attempts also 32 clients with the three dashboards;
#   - the gateway's peak memory (of which, at the end, the pages of the database file it maps)
#     and the largest write-ahead log seen (SQLite), after the 8 clients and after the 32;
#   - a review link's look-up (range=all&project=all&attempt=...) of the oldest decided attempt,
#     the oldest held one and an unknown id, in the table;
#   - the index's poll (limit=0), p50 and max of N requests half a second apart, while one client
#     asks for the whole view (range=all) back to back.
# Targets (gateway pinned to one core):
#   - the dashboard's index poll at 100,000 attempts: at most 2 MB in at most 150 ms of CPU; a
#     room's poll at most 50 ms;
#   - range=all (goals, not required): at most 60 ms of CPU per request at 10,000 attempts and
#     600 ms at 100,000 on SQLite; at most 1.5 s at 100,000 on PostgreSQL;
#   - range=24h for one project at 100,000 attempts: at most 50 ms of CPU per request;
#   - three dashboards with 8 clients: decision p99 at most twice the p99 without them, peak
#     memory at most 512 MiB above the idle gateway's, largest log under 256 MiB, at both sizes;
#   - three dashboards with 32 clients at 100,000 attempts: peak memory under 1.5 GiB, largest
#     log under 512 MiB.
#   - a review link's look-up at 100,000 attempts within 1 s; the index's poll within 1 s while
#     the whole view is polled.
#
#   bash bench/state_view.sh [--postgres] [--sizes "10000 100000"] [--requests N] [--seconds N]
# (bench/run.sh --state-view runs it with the defaults.)
set -euo pipefail
cd "$(dirname "$0")/.."

backend=sqlite
sizes="10000 100000"
requests=20
seconds=20
while (($#)); do
  case $1 in
    --postgres) backend=postgres ;;
    --sizes) sizes=$2; shift ;;
    --requests) requests=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    *) echo "usage: bench/state_view.sh [--postgres] [--sizes LIST] [--requests N] [--seconds N]" >&2
       exit 2 ;;
  esac
  shift
done

if [[ -z ${QUOR_STATE_VIEW_BENCH_INNER:-} ]]; then
  source bench/build.sh
  bench_build quor-gateway state_seed
  export QUOR_STATE_VIEW_BENCH_INNER=1 QUOR_BENCH_BUILD=$build
  if [[ $backend == postgres ]]; then
    exec bash scripts/with_postgres.sh bash "$0" --postgres --sizes "$sizes" \
      --requests "$requests" --seconds "$seconds"
  fi
fi
build=$QUOR_BENCH_BUILD
cores=$(nproc)
load_cores="1-$((cores - 1))"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/quor-state-bench.XXXXXX")
gateway_pid=
pollers=()
# No step may fail: the status of a child stopped here must not become the script's.
cleanup() {
  for p in "${pollers[@]}"; do kill "$p" 2>/dev/null || true; done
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

# p50 and p99 (nearest rank) of the numbers on standard input, in milliseconds.
percentiles() {
  sort -n | awk '{v[NR]=$1} END {
    i50=int(NR*0.50+0.999); if (i50<1) i50=1; i99=int(NR*0.99+0.999); if (i99<1) i99=1;
    printf "%.1f %.1f", v[i50]*1000, v[i99]*1000 }'
}

# The gateway's CPU time so far (user and system), in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$gateway_pid/stat"; }

# Times `count` requests of one URL: prints "cold_ms p50_ms p99_ms cpu_ms bytes".
time_gets() {
  local url=$1 count=$2 first line times=() bytes ticks
  first=$(taskset -c "$load_cores" curl -s -o /dev/null -w '%{time_total} %{size_download}' "$url")
  ticks=$(cpu_ticks)
  for _ in $(seq "$count"); do
    line=$(taskset -c "$load_cores" curl -s -o /dev/null -w '%{time_total} %{size_download}' "$url")
    times+=("${line% *}")
    bytes=${line#* }
  done
  ticks=$(($(cpu_ticks) - ticks))
  printf '%.1f %s %s %s\n' "$(awk -v t="${first% *}" 'BEGIN {print t*1000}')" \
    "$(printf '%s\n' "${times[@]}" | percentiles)" \
    "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$count" 'BEGIN {printf "%.1f", t*1000/hz/n}')" \
    "$bytes"
}

wal_bytes() { stat -c %s "$1-wal" 2>/dev/null || echo 0; }

# wrk's p99 of POST /v1/write-attempts at `clients` clients, in milliseconds, the rate and the
# errors; watches the log's size.
decisions_p99() {
  local port=$1 db=$2 clients=$3 line max_wal=0 wal
  taskset -c "$load_cores" wrk -t8 -c"$clients" -d"${seconds}s" -s bench/write_attempts.lua \
    "http://127.0.0.1:$port/v1/write-attempts" >"$work/wrk.out" &
  local wrk_pid=$!
  while kill -0 "$wrk_pid" 2>/dev/null; do
    if [[ -n $db ]]; then
      wal=$(wal_bytes "$db")
      ((wal > max_wal)) && max_wal=$wal
    fi
    sleep 0.25
  done
  wait "$wrk_pid"
  line=$(tail -n 1 "$work/wrk.out")
  /usr/bin/python3 -c 'import json,sys; r=json.loads(sys.argv[1])
print("%.1f %.0f %d" % (r["p99_us"]/1000, r["requests"]/(r["duration_us"]/1e6), r["errors"]), end="")' "$line"
  echo " $max_wal"
}

# A dashboard: its poll every 4 s, start to start.
poll() {
  local url=$1
  while :; do
    local began=$SECONDS
    taskset -c "$load_cores" curl -s -o /dev/null "$url" || true
    local rest=$((4 - (SECONDS - began)))
    ((rest > 0)) && sleep "$rest"
  done
}

# A client that asks for the whole view again as soon as it has it; stopped, it stops its request.
whole_poller() {
  local request=
  trap 'kill $request 2>/dev/null; exit 0' TERM
  while :; do
    taskset -c "$load_cores" curl -s -o /dev/null "$1" &
    request=$!
    wait "$request" || true
  done
}

echo "machine: $cores cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -r); gateway pinned to core 0"
row() { printf '%-8s %-9s %-30s %9s %9s %9s %9s %10s\n' "$@"; }
row store attempts request cold_ms p50_ms p99_ms cpu_ms bytes
results=()
for size in $sizes; do
  db=
  if [[ $backend == postgres ]]; then
    schema="bench_$size"
    psql -q "$QUOR_TEST_DATABASE_URL" -c "DROP SCHEMA IF EXISTS $schema CASCADE; CREATE SCHEMA $schema" >/dev/null
    url="$QUOR_TEST_DATABASE_URL?options=-csearch_path%3D$schema"
    seed_line=$("$build/bench/state_seed" --attempts "$size" --postgres "$url")
    store_env=(QUOR_DATA_STORE=postgres "DATABASE_URL=$url")
  else
    db="$work/state_$size.sqlite"
    seed_line=$("$build/bench/state_seed" --attempts "$size" --sqlite "$db")
    store_env=("QUOR_GATEWAY_DB=$db")
  fi
  echo "# $seed_line" >&2
  port=$(free_port)
  env "${store_env[@]}" PORT="$port" taskset -c 0 "$build/quor-gateway" >"$work/gateway.out" 2>&1 &
  gateway_pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  base="http://127.0.0.1:$port/api/state"
  count=$requests
  ((size >= 100000 && count > 10)) && count=10
  idle=$(awk '/VmRSS/ {printf "%.0f", $2/1024}' "/proc/$gateway_pid/status")
  for query in "range=all&project=all&limit=0" "range=all&project=all&limit=200" \
               "range=all&project=project-0&limit=200"; do
    read -r cold p50 p99 cpu bytes < <(time_gets "$base?$query" "$requests")
    row "$backend" "$size" "${query//&project=/,}" "$cold" "$p50" "$p99" "$cpu" "$bytes"
  done
  read -r cold p50 p99 cpu bytes < <(time_gets "$base?range=24h&project=project-0" "$count")
  row "$backend" "$size" "range=24h,project-0" "$cold" "$p50" "$p99" "$cpu" "$bytes"

  read -r alone_p99 alone_rate alone_errors alone_wal < <(decisions_p99 "$port" "$db" 8)
  for _ in 1 2 3; do
    poll "$base?range=all&project=all&limit=200" &
    pollers+=($!)
    sleep 1.3
  done
  read -r polled_p99 polled_rate polled_errors polled_wal < <(decisions_p99 "$port" "$db" 8)
  hwm=$(awk '/VmHWM/ {printf "%.0f", $2/1024}' "/proc/$gateway_pid/status")
  mapped=$(awk '/RssFile/ {printf "%.0f", $2/1024}' "/proc/$gateway_pid/status")
  result=("$(printf '%-8s %-9s decisions p99 %7s ms (%s/s) alone, %7s ms (%s/s) with 3 dashboards: x%s; idle %s MiB, peak %s MiB (file pages %s MiB); log max %s MiB (alone %s MiB)%s' \
    "$backend" "$size" "$alone_p99" "$alone_rate" "$polled_p99" "$polled_rate" \
    "$(awk -v a="$alone_p99" -v b="$polled_p99" 'BEGIN {printf "%.2f", b/a}')" "$idle" "$hwm" "$mapped" \
    "$(awk -v w="$polled_wal" 'BEGIN {printf "%.1f", w/1048576}')" \
    "$(awk -v w="$alone_wal" 'BEGIN {printf "%.1f", w/1048576}')" \
    "$( ((alone_errors + polled_errors > 0)) && echo " ($alone_errors/$polled_errors errors)")")")
  # Printed at the end, under the table; also now, on standard error, should a later size fail.
  echo "${result[0]}" >&2
  results+=("${result[0]}")
  if ((size >= 100000)); then
    # The dashboards go on polling while 32 clients write.
    read -r hard_p99 hard_rate hard_errors hard_wal < <(decisions_p99 "$port" "$db" 32)
    result=("$(printf '%-8s %-9s decisions p99 %7s ms (%s/s) at 32 clients with 3 dashboards; peak %s MiB (file pages %s MiB); log max %s MiB%s' \
      "$backend" "$size" "$hard_p99" "$hard_rate" \
      "$(awk '/VmHWM/ {printf "%.0f", $2/1024}' "/proc/$gateway_pid/status")" \
      "$(awk '/RssFile/ {printf "%.0f", $2/1024}' "/proc/$gateway_pid/status")" \
      "$(awk -v w="$hard_wal" 'BEGIN {printf "%.1f", w/1048576}')" \
      "$( ((hard_errors > 0)) && echo " ($hard_errors errors)")")")
    echo "${result[0]}" >&2
    results+=("${result[0]}")
  fi
  for p in "${pollers[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pollers[@]}" 2>/dev/null || true
  pollers=()
  # A review link's look-up: the oldest decided attempt, the oldest held one and an unknown id.
  # After the dashboards' memory is read: a gateway that does not know the key answers the
  # whole view.
  if [[ $backend == postgres ]]; then
    held=$(psql -qtA "$url" -c "SELECT attempt_id FROM escrow ORDER BY received_ns LIMIT 1")
  else
    held=$(sqlite3 "$db" "SELECT attempt_id FROM escrow ORDER BY received_ns LIMIT 1")
  fi
  for attempt in attempt-bench-0 "$held" attempt-unknown; do
    read -r cold p50 p99 cpu bytes < <(time_gets "$base?range=all&project=all&attempt=$attempt" "$count")
    row "$backend" "$size" "attempt=$attempt" "$cold" "$p50" "$p99" "$cpu" "$bytes"
  done
  # The index's poll while one client asks for the whole view back to back.
  whole_poller "$base?range=all" &
  pollers+=($!)
  sleep 1
  times=()
  for _ in $(seq "$requests"); do
    times+=("$(taskset -c "$load_cores" curl -s -o /dev/null -w '%{time_total}' \
      "$base?range=all&project=all&limit=0")")
    sleep 0.5
  done
  read -r p50 p99 < <(printf '%s\n' "${times[@]}" | percentiles; echo)
  result=("$(printf '%-8s %-9s limit=0 while the whole view is polled: p50 %s ms, max %s ms over %s requests; peak %s MiB' \
    "$backend" "$size" "$p50" "$p99" "$requests" \
    "$(awk '/VmHWM/ {printf "%.0f", $2/1024}' "/proc/$gateway_pid/status")")")
  echo "${result[0]}" >&2
  results+=("${result[0]}")
  for p in "${pollers[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pollers[@]}" 2>/dev/null || true
  pollers=()
  # The whole view last: it peaks the gateway's memory, which the dashboards' figures above
  # must not include.
  read -r cold p50 p99 cpu bytes < <(time_gets "$base?range=all" "$count")
  row "$backend" "$size" "range=all" "$cold" "$p50" "$p99" "$cpu" "$bytes"
  echo "$backend $size range=all: peak $(awk '/VmHWM/ {printf "%.0f", $2/1024}' "/proc/$gateway_pid/status") MiB, now $(awk '/VmRSS/ {printf "%.0f", $2/1024}' "/proc/$gateway_pid/status") MiB" >&2
  kill "$gateway_pid"; wait "$gateway_pid" 2>/dev/null || true; gateway_pid=
  [[ -n $db ]] && rm -f "$db" "$db-wal" "$db-shm"
done
echo
printf '%s\n' "${results[@]}"
