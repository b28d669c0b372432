#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Fuzzes every target under tests/fuzz (tests/fuzz/<target>.cc, seed corpus tests/fuzz/<target>/),
# or only the named ones, for SECONDS seconds each (default 60), under the address and
# undefined-behaviour sanitizers.
#
# With a clang that builds the project (QUOR_FUZZ_CXX, else clang++; C++23 std::expected over
# the system's libstdc++), the targets are built with libFuzzer (coverage-guided) in
# build/fuzz-libfuzzer; inputs it finds go to build/fuzz-libfuzzer/corpus/<target>, crashes to
# build/fuzz-libfuzzer/crashes/<target>. Without one, the targets' own driver runs random
# mutations of the seed corpus instead (build/fuzz-mutate; a crash leaves crash-input in
# build/fuzz-mutate/crashes/<target>). Add an input worth keeping to tests/fuzz/<target>/.
# Exits non-zero when a target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/*.cc; do
    name=$(basename "$source" .cc)
    [[ $name == driver ]] && continue
    targets+=("$name")
  done
fi
jobs=${QUOR_FUZZ_JOBS:-4}
sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -g -O1"

cxx=${QUOR_FUZZ_CXX:-clang++}
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.cc" <<'CC'
#include <expected>
#include <string>
std::expected<std::string, int> f(int x) { if (x) return std::string("x"); return std::unexpected(x); }
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long n) { return f(int(n)) ? 0 : 0; }
CC
libfuzzer=0
if command -v "$cxx" >/dev/null 2>&1 &&
  "$cxx" -std=c++2b -fsanitize=fuzzer "$probe/probe.cc" -o "$probe/probe" >/dev/null 2>&1; then
  libfuzzer=1
else
  echo "fuzz: no clang here builds the project with libFuzzer ($cxx: std::expected or" \
    "-fsanitize=fuzzer missing); running random mutations of the seed corpus instead" >&2
fi

status=0
if ((libfuzzer)); then
  build=build/fuzz-libfuzzer
  cc=${cxx/clang++/clang}
  CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DQUOR_LIBFUZZER=ON -DQUOR_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $sanitize" \
    "-DCMAKE_EXE_LINKER_FLAGS=$sanitize" >/dev/null
  cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"
  for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target" "$build/crashes/$target"
    echo "== $target: libFuzzer for ${seconds}s"
    "$build/tests/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/crashes/$target/" "$build/corpus/$target" "tests/fuzz/$target" ||
      status=1
  done
else
  build=build/fuzz-mutate
  cmake -S . -B "$build" -G Ninja -DQUOR_SANITIZE=ON -DQUOR_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_replay_}"
  for target in "${targets[@]}"; do
    mkdir -p "$build/crashes/$target"
    echo "== $target: random mutations for ${seconds}s"
    (cd "$build/crashes/$target" &&
      "../../tests/fuzz_replay_$target" --mutate "$seconds" "$OLDPWD/tests/fuzz/$target") ||
      status=1
  done
fi
exit "$status"
