#!/usr/bin/env bash
# Sets up, builds and runs every benchmark (each bench/*.cpp program) under a
# display, one after another so they do not compete for the machine. Each
# prints its figures as ratios of contenders measured in the same run.
# Arguments go to every benchmark, e.g. --runs 5. PAVIX_BUILD_DIR picks the
# build folder (default: build). Never part of the tests.
# Each runs under a private session bus (dbus-run-session): the session and
# accessibility buses GTK would start for a display without one would outlive
# the benchmark, and it waits for every process it started.
set -euo pipefail
cd "$(dirname "$0")/.."
# The benchmarks are built with the tests, and run curl, openssl and python3.
bash scripts/setup.sh test
build="${PAVIX_BUILD_DIR:-build}"
benches=()
for source in bench/*.cpp; do
  name="$(basename "$source" .cpp)"
  # The bare host is the floor the benchmarks run, not one of them.
  [ "$name" = bare_host ] || benches+=("$name")
done
source scripts/compiler-cache.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVIX_TESTS=ON \
  "${compiler_cache[@]}" >/dev/null
ninja -C "$build" pavix bare_host "${benches[@]}" >/dev/null
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
status=0
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
for name in "${benches[@]}"; do
  echo "=== $name"
  bash scripts/with-display.sh dbus-run-session -- "$build/bench/$name" "$@" |
    tee -a "$report" || status=1
done
# Every figure that has a target, together, as the last thing printed.
echo "=== targets"
grep -F '[target' "$report" || true
exit $status
