#!/usr/bin/env bash
# Usage: scripts/with_postgres.sh CMD [ARGS...]
#
# Starts a throw-away PostgreSQL 15 server in a temporary folder (127.0.0.1, a free port, unix
# sockets inside the folder), creates a role with a random password and a database owned by it,
# exports QUOR_TEST_DATABASE_URL=postgres://ROLE:PASSWORD@127.0.0.1:PORT/DB, runs CMD, then
# stops the server and removes the folder, also when CMD fails or the script is interrupted.
# For tests that freeze or restart this server (never another): QUOR_TEST_POSTGRES_DATA is its
# data folder (the server's pid is the first line of postmaster.pid there) and
# QUOR_TEST_POSTGRES_RESTART a command that restarts it at once (immediate mode, as after a
# crash) and waits until it accepts connections again.
# Exits with CMD's status (or 1 when the server cannot be started).
#
# initdb refuses to run as root: as root the server runs as the user "postgres" (runuser).
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

PG_BIN=${QUOR_PG_BIN:-/usr/lib/postgresql/15/bin}
if [[ ! -x "$PG_BIN/initdb" ]]; then
  echo "with_postgres: no PostgreSQL 15 server binaries in $PG_BIN (install postgresql-15)" >&2
  exit 1
fi

workdir=$(mktemp -d "${TMPDIR:-/tmp}/quor-pg.XXXXXX")
data="$workdir/data"
log="$workdir/server.log"
started=0

as_server() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

cleanup() {
  if ((started)); then
    as_server "$PG_BIN/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ $(id -u) -eq 0 ]]; then
  chown postgres: "$workdir"
fi

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

as_server "$PG_BIN/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
  --encoding=UTF8 --locale=C.UTF-8 >"$workdir/initdb.log" 2>&1 || {
  echo "with_postgres: initdb failed:" >&2
  cat "$workdir/initdb.log" >&2
  exit 1
}

# A free port can be taken between the probe and the start: try a few. The tests run side by
# side, each gateway with connections of its own: room for more than the default 100.
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  if as_server "$PG_BIN/pg_ctl" -D "$data" -l "$log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $workdir -c max_connections=300" \
    start >/dev/null 2>&1; then
    started=1
    break
  fi
done
if ((!started)); then
  echo "with_postgres: the server did not start:" >&2
  cat "$log" >&2 || true
  exit 1
fi

role=quor_test
db=quor_test
password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
psql_admin() {
  as_server "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$workdir" -p "$port" -U postgres \
    -d postgres "$@"
}
psql_admin -c "CREATE ROLE $role LOGIN PASSWORD '$password'" >/dev/null
psql_admin -c "CREATE DATABASE $db OWNER $role" >/dev/null

export QUOR_TEST_DATABASE_URL="postgres://$role:$password@127.0.0.1:$port/$db"
export QUOR_TEST_POSTGRES_DATA="$data"
# After an immediate stop the server replays its log before it takes connections: after the
# suite's writes, on a busy machine, that can take well over 30 s.
restart="$workdir/restart.sh"
{
  echo '#!/usr/bin/env bash'
  echo 'set -euo pipefail'
  if [[ $(id -u) -eq 0 ]]; then
    printf 'exec runuser -u postgres -- %q -D %q -l %q -w -t 180 -m immediate restart >/dev/null\n' \
      "$PG_BIN/pg_ctl" "$data" "$log"
  else
    printf 'exec %q -D %q -l %q -w -t 180 -m immediate restart >/dev/null\n' \
      "$PG_BIN/pg_ctl" "$data" "$log"
  fi
} >"$restart"
chmod 755 "$restart"
export QUOR_TEST_POSTGRES_RESTART="$restart"

set +e
"$@"
status=$?
set -e
exit "$status"
