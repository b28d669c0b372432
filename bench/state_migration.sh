#!/usr/bin/env bash
# The start-up migration of the state view's columns, timed. Seeds a store of N attempts
# (bench/state_seed.cc; with --postgres a database of a throwaway PostgreSQL server), then
# starts the gateway on copies of it and prints, for each, the time from start until /healthz
# answers (the port stays closed while the store migrates), the gateway's CPU time by then, and
# the line the migration printed:
#   - "before the view columns": the store as a release without the view's columns left it
#     (their indexes, columns and markers taken away);
#   - "current": the store as the seeding build wrote it (with --baseline, the baseline's);
#   - with --baseline BUILD, the baseline's gateway (for instance a build of the main branch)
#     on the first copy too: the figure before.
# Target: at most 5 s per 100,000 rows migrated.
#
#   bash bench/state_migration.sh [--postgres] [--attempts N] [--baseline BUILD]
# QUOR_BENCH_BUILD names a build folder to use instead of building build/bench-release.
set -euo pipefail
cd "$(dirname "$0")/.."

backend=sqlite
attempts=100000
baseline=
while (($#)); do
  case $1 in
    --postgres) backend=postgres ;;
    --attempts) attempts=$2; shift ;;
    --baseline) baseline=$(cd "$2" && pwd); shift ;;
    *) echo "usage: bench/state_migration.sh [--postgres] [--attempts N] [--baseline BUILD]" >&2
       exit 2 ;;
  esac
  shift
done

if [[ -z ${QUOR_MIGRATION_BENCH_INNER:-} ]]; then
  if [[ -z ${QUOR_BENCH_BUILD:-} ]]; then
    source bench/build.sh
    bench_build quor-gateway state_seed
    QUOR_BENCH_BUILD=$build
  fi
  export QUOR_MIGRATION_BENCH_INNER=1 QUOR_BENCH_BUILD
  if [[ $backend == postgres ]]; then
    exec bash scripts/with_postgres.sh bash "$0" --postgres --attempts "$attempts" \
      ${baseline:+--baseline "$baseline"}
  fi
fi
build=$QUOR_BENCH_BUILD
seeder=${baseline:-$build}/bench/state_seed

work=$(mktemp -d "${TMPDIR:-/var/tmp}/quor-migration-bench.XXXXXX")
gateway_pid=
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

# The statements that take a store back to before the view's columns: every index of the four
# tables but their keys', the columns, the sequence and the markers.
strip_sql() {
  local lite=$1 indexes
  local tables="('decisions', 'receipts', 'escrow', 'transitions')"
  if ((lite)); then
    indexes=$(sqlite3 "$2" "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND tbl_name IN $tables")
  else
    indexes=$(psql -qtA "$2" -c "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND indexname NOT LIKE '%_pkey' AND tablename IN $tables")
  fi
  for index in $indexes; do echo "DROP INDEX $index;"; done
  local column
  for column in decisions.project_key decisions.skill_id decisions.action_class \
      decisions.data_surfaces decisions.received_ns decisions.status decisions.advisory \
      decisions.decision_skill decisions.seq receipts.received_ns receipts.approved_ns \
      receipts.executed receipts.seq escrow.project_key escrow.received_ns \
      escrow.awaiting_github escrow.seq transitions.seq; do
    if ((lite)); then
      [[ -n $(sqlite3 "$2" "SELECT name FROM pragma_table_info('${column%.*}') WHERE name = '${column#*.}'") ]] &&
        echo "ALTER TABLE ${column%.*} DROP COLUMN ${column#*.};"
    else
      echo "ALTER TABLE ${column%.*} DROP COLUMN IF EXISTS ${column#*.};"
    fi
  done
  ((lite)) || echo "DROP SEQUENCE IF EXISTS view_seq;"
  echo "DELETE FROM meta WHERE k LIKE 'state_view_%';"
}

# Starts `binary` on the store of the environment `env...` and prints one row.
time_start() {
  local label=$1 binary=$2
  shift 2
  local port start end ticks line
  port=$(free_port)
  start=$(date +%s.%N)
  env "$@" PORT="$port" "$binary" >"$work/gateway.out" 2>&1 &
  gateway_pid=$!
  until curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; do
    if ! kill -0 "$gateway_pid" 2>/dev/null; then
      echo "gateway ended:" >&2
      cat "$work/gateway.out" >&2
      exit 1
    fi
    sleep 0.05
  done
  end=$(date +%s.%N)
  ticks=$(awk '{print $14 + $15}' "/proc/$gateway_pid/stat")
  kill "$gateway_pid"; wait "$gateway_pid" 2>/dev/null || true; gateway_pid=
  line=$(grep -m1 '^Store migration' "$work/gateway.out" || true)
  printf '%-8s %-36s %8.1f %8.1f  %s\n' "$backend" "$label" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" \
    "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {print t / hz}')" "${line:-(no line)}"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ $backend == postgres ]]; then
  # One schema per store; a store is copied by restoring a dump of its schema (the test role
  # may not create databases).
  url=$QUOR_TEST_DATABASE_URL
  schema_url() { echo "$url?options=-csearch_path%3D$1"; }
  psql -q "$url" -c "CREATE SCHEMA seeded" >/dev/null
  "$seeder" --attempts "$attempts" --postgres "$(schema_url seeded)" | sed 's/^/# /'
  pg_dump -Fc -n seeded "$url" >"$work/seeded.dump"
  # The stripped store: the seeded one under another name, taken back; the seeded one again.
  psql -q "$url" -c "ALTER SCHEMA seeded RENAME TO stripped" >/dev/null
  pg_restore -d "$url" "$work/seeded.dump"
  strip_sql 0 "$(schema_url stripped)" | psql -q "$(schema_url stripped)" >/dev/null
  pg_dump -Fc -n stripped "$url" >"$work/stripped.dump"
  run() { # run LABEL BINARY STORE: the gateway on a fresh copy of STORE
    psql -q "$url" -c "DROP SCHEMA $3 CASCADE" >/dev/null
    pg_restore -d "$url" "$work/$3.dump"
    last=$3
    time_start "$1" "$2" QUOR_DATA_STORE=postgres "DATABASE_URL=$(schema_url "$3")"
  }
  again() { time_start "$1" "$2" QUOR_DATA_STORE=postgres "DATABASE_URL=$(schema_url "$last")"; }
else
  "$seeder" --attempts "$attempts" --sqlite "$work/seeded.sqlite" | sed 's/^/# /'
  sqlite3 "$work/seeded.sqlite" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
  cp "$work/seeded.sqlite" "$work/stripped.sqlite"
  strip_sql 1 "$work/stripped.sqlite" | sqlite3 "$work/stripped.sqlite"
  sqlite3 "$work/stripped.sqlite" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
  run() {
    rm -f "$work/run.sqlite" "$work/run.sqlite-wal" "$work/run.sqlite-shm"
    cp "$work/$3.sqlite" "$work/run.sqlite"
    time_start "$1" "$2" "QUOR_GATEWAY_DB=$work/run.sqlite"
  }
  again() { time_start "$1" "$2" "QUOR_GATEWAY_DB=$work/run.sqlite"; }
fi
printf '%-8s %-36s %8s %8s  %s\n' store "start on a store of $attempts attempts" wall_s cpu_s line
[[ -n $baseline ]] && run "baseline, before the view columns" "$baseline/quor-gateway" stripped
run "before the view columns" "$build/quor-gateway" stripped
run "current ($([[ -n $baseline ]] && echo baseline || echo this build)'s seed)" \
  "$build/quor-gateway" seeded
again "the same store again (nothing to do)" "$build/quor-gateway"
