#!/usr/bin/env bash
# Installs the Debian 12 packages missing for one purpose, never upgrading what is installed:
#   bash scripts/setup.sh run   building and running the gateway and the README's agent hooks
#   bash scripts/setup.sh       that, plus everything the tests and the benchmarks need
set -euo pipefail

case ${1:-all} in
  run | all) ;;
  *)
    echo "usage: scripts/setup.sh [run]" >&2
    exit 2
    ;;
esac

# The gateway's build and run: the compiler and build tools, the libraries it links, git (it
# clones and reads repositories at run time) and ca-certificates (its HTTPS calls to GitHub);
# curl and jq for the README's agent hooks.
PACKAGES=(
  g++ cmake pkg-config ninja-build git ca-certificates
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libpq-dev
  libssl-dev libcurl4-openssl-dev libpcre2-dev libutf8proc-dev
  curl jq
)
if [[ ${1:-all} == all ]]; then
  PACKAGES+=(
    postgresql-15
    libgtest-dev libgmock-dev libbenchmark-dev
    chromium
    # The README's evidence check (python3), run by the tests, and the sqlite3 shell, which the
    # tests use to read a database while a gateway holds it.
    sqlite3 python3
    # A disk whose reads fail on request, for the storage fault tests (FUSE).
    libfuse3-dev
    # Network namespaces and a router that drops every packet, for the PostgreSQL lock
    # session's black-hole test (run as root; skipped without the right to make namespaces).
    iproute2 iptables
    # A session pooler in front of the test's PostgreSQL, for the gateway behind a pooler.
    pgbouncer
  )
  # The tests' reference peers and the pages' browser tests (headless chromium) run on node
  # (pinned npm packages under tests/).
  if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-install-recommends --no-upgrade "${missing[@]}"
fi
