#!/usr/bin/env bash
# Installs what is missing for the gateway alone, builds it in Release mode and starts it
# (SQLite store, 127.0.0.1:8788 unless PORT / QUOR_BIND_HOST say otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
echo "run: building quor-gateway in build/release (the first build: 2 min on 8 cores, 23 on 4 busy ones)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF \
  -DQUOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target quor-gateway
# The dashboard's Connect tab shows this command in the agents' MCP entries: with its full path
# they work as copied. The launcher is written beside the binary when the build is configured.
export QUOR_MCP_GITHUB=${QUOR_MCP_GITHUB:-$PWD/build/release/quor-mcp-github}
exec build/release/quor-gateway "$@"
