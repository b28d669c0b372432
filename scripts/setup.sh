#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those missing.
# Never upgrades what is already installed.
set -euo pipefail

PACKAGES=(
  g++ cmake pkg-config ninja-build git ca-certificates
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libpq-dev postgresql-15
  libssl-dev libcurl4-openssl-dev libpcre2-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium
  # The README's agent hooks (curl and jq) and its evidence check (python3), run by the tests,
  # and the sqlite3 shell, which the tests use to read a database while a gateway holds it.
  curl jq sqlite3 python3
  # A disk whose reads fail on request, for the storage fault tests (FUSE).
  libfuse3-dev
)
# The tests' reference peers and the pages' browser tests (headless chromium) run on node
# (pinned npm packages under tests/).
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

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
