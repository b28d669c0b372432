#!/usr/bin/env bash
# Runs the fuzz targets, each for a given time.
#
#   bash scripts/fuzz.sh [SECONDS] [NAME...]
#
# SECONDS per target (default 60); NAMEs default to every target under tests/fuzz. A target is
# tests/fuzz/<NAME>_fuzz.cc, its seeds tests/fuzz/<NAME>_corpus (read, never written); CMake
# builds it with QUOR_FUZZ=ON as the libFuzzer binary <build>/fuzz/<NAME>_fuzz. Inputs found on
# the way are kept in build/fuzz/corpus/<NAME>, failing inputs in build/fuzz/crashes/<NAME>.
# CLANG names the compiler (default clang++).
#
# A target that this clang cannot build (the project's libraries need C++23's std::expected,
# which clang before 16 does not give over libstdc++) runs instead as its replay binary, built
# by the default compiler under the address and undefined-behaviour sanitizers in
# build/fuzz-replay, on random mutations of its seeds for the same time; a failing input is
# left as build/fuzz/crashes/<NAME>/crash-input. Exits non-zero when a target failed or built
# in neither way.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
clang=${CLANG:-clang++}
jobs=${QUOR_FUZZ_JOBS:-4}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cc; do
    name=$(basename "$source" .cc)
    names+=("${name%_fuzz}")
  done
fi

build=build/fuzz
have_clang=0
if command -v "$clang" >/dev/null; then
  have_clang=1
  # Coverage for the project's libraries too, not only for the target's own sources.
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$clang" -DQUOR_FUZZ=ON \
    -DQUOR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
else
  echo "fuzz.sh: $clang not found (apt-get install clang); mutating the seeds instead" >&2
fi
replay=build/fuzz-replay
replay_configured=0

status=0
for name in "${names[@]}"; do
  mkdir -p "$build/corpus/$name" "$build/crashes/$name"
  if ((have_clang)) && cmake --build "$build" --target "${name}_fuzz" -j"$jobs" >/dev/null 2>&1; then
    echo "== ${name}_fuzz (libFuzzer) for ${seconds}s =="
    if ! "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
        -rss_limit_mb=2048 -artifact_prefix="$build/crashes/$name/" "$build/corpus/$name" \
        "tests/fuzz/${name}_corpus"; then
      status=1
    fi
    continue
  fi
  if ((replay_configured == 0)); then
    cmake -S . -B "$replay" -G Ninja -DQUOR_SANITIZE=ON -DQUOR_BUILD_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    replay_configured=1
  fi
  if ! cmake --build "$replay" --target "${name}_fuzz_replay" -j"$jobs" >/dev/null; then
    echo "fuzz.sh: ${name}_fuzz builds neither with $clang nor as a replay" >&2
    status=1
    continue
  fi
  echo "== ${name}_fuzz_replay (random mutations of the seeds) for ${seconds}s =="
  if ! (cd "$build/crashes/$name" &&
      "$OLDPWD/$replay/tests/${name}_fuzz_replay" --mutate "$seconds" \
        "$OLDPWD/tests/fuzz/${name}_corpus"); then
    echo "fuzz.sh: ${name} failed; the input is $build/crashes/$name/crash-input" >&2
    status=1
  fi
done
exit $status
