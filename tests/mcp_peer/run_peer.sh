#!/bin/sh
# Runs the MCP SDK peer tests (connector.test.mjs) with node's test runner. The packages are
# installed by `npm ci --ignore-scripts` in this folder. Without node or without them the test
# is skipped (exit 77) on a developer's machine, and fails under CI.
dir=$(dirname "$0")
if ! command -v node >/dev/null 2>&1 || [ ! -d "$dir/node_modules/@modelcontextprotocol/sdk" ]; then
  case "${CI:-}" in
    "" | 0 | false)
      echo "skipped: run 'npm ci --ignore-scripts' in $dir (needs node and npm)"
      exit 77
      ;;
  esac
  echo "node or the MCP SDK is missing: run 'npm ci --ignore-scripts' in $dir" >&2
  exit 1
fi
exec node --test "$dir/connector.test.mjs"
