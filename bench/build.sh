# Sourced by the benchmark scripts: installs what they need (the project's set-up, wrk), then
# builds the given targets in Release mode in build/bench-release, named by `build`.
bench_build() {
  bash scripts/setup.sh
  if ! command -v wrk >/dev/null; then
    apt-get install -y --no-install-recommends --no-upgrade wrk >/dev/null || {
      apt-get update -qq && apt-get install -y --no-install-recommends --no-upgrade wrk >/dev/null; }
  fi
  build=build/bench-release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF \
    -DQUOR_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}
