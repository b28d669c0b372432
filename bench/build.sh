# Sourced by the benchmark scripts: installs what they need (the project's set-up, wrk), then
# builds the given targets in Release mode in build/bench-release, named by `build`. Says what it
# does at each step: the first build takes several minutes.
bench_build() {
  echo "bench: checking the packages the build needs (scripts/setup.sh)"
  bash scripts/setup.sh
  if ! command -v wrk >/dev/null; then
    echo "bench: installing wrk"
    apt-get install -y -q --no-install-recommends --no-upgrade wrk || {
      apt-get update -qq && apt-get install -y -q --no-install-recommends --no-upgrade wrk; }
  fi
  build=build/bench-release
  echo "bench: configuring $build (Release)"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF \
    -DQUOR_BUILD_BENCH=ON >/dev/null
  echo "bench: building $* in $build (several minutes the first time)"
  cmake --build "$build" -j"$(nproc)" --target "$@"
  echo "bench: built"
}
