#!/bin/sh
# Runs the pages' browser tests with node's test runner, one file at a time. Needs node,
# Chromium (QUOR_CHROMIUM, default /usr/bin/chromium) and the packages of this folder
# (`npm ci --ignore-scripts`). Without them the test is skipped (exit 77) on a developer's
# machine, and fails under CI.
dir=$(dirname "$0")
chromium=${QUOR_CHROMIUM:-/usr/bin/chromium}
missing=""
command -v node >/dev/null 2>&1 || missing="$missing node"
[ -x "$chromium" ] || missing="$missing $chromium"
for package in playwright-core axe-core; do
  [ -d "$dir/node_modules/$package" ] || missing="$missing $package"
done
if [ -n "$missing" ]; then
  case "${CI:-}" in
    "" | 0 | false)
      echo "skipped: missing$missing; install chromium and run 'npm ci --ignore-scripts' in $dir"
      exit 77
      ;;
  esac
  echo "missing$missing: install chromium and run 'npm ci --ignore-scripts' in $dir" >&2
  exit 1
fi
cd "$dir" || exit 1
exec node --test --test-concurrency=1
