#!/usr/bin/env bash
# Runs the fuzz targets with clang's libFuzzer, each for a given time.
#
#   bash scripts/fuzz.sh [SECONDS] [NAME...]
#
# SECONDS per target (default 60); NAMEs default to every target under tests/fuzz. A target is
# tests/fuzz/<NAME>_fuzz.cc, built by CMake with QUOR_FUZZ=ON as <build>/fuzz/<NAME>_fuzz; its
# seeds are tests/fuzz/<NAME>_corpus (read, never written). Inputs found on the way are kept in
# build/fuzz/corpus/<NAME>, failing inputs in build/fuzz/crashes/<NAME>. Exits non-zero when a
# target failed or did not build. CLANG names the compiler (default clang++).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
clang=${CLANG:-clang++}
if ! command -v "$clang" >/dev/null; then
  echo "fuzz.sh: $clang not found (apt-get install clang)" >&2
  exit 1
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$clang" -DQUOR_FUZZ=ON \
  -DQUOR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cc; do
    name=$(basename "$source" .cc)
    names+=("${name%_fuzz}")
  done
fi

status=0
for name in "${names[@]}"; do
  if ! cmake --build "$build" --target "${name}_fuzz" -j4; then
    echo "fuzz.sh: ${name}_fuzz does not build with $clang" >&2
    status=1
    continue
  fi
  mkdir -p "$build/corpus/$name" "$build/crashes/$name"
  echo "== ${name}_fuzz for ${seconds}s =="
  if ! "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$name/" "$build/corpus/$name" "tests/fuzz/${name}_corpus"; then
    status=1
  fi
done
exit $status
