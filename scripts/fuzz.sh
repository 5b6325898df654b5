#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*.cpp, clang) and runs each of them:
# first once over its kept regression inputs, then for SECONDS (default 60)
# from its seed corpus. New interesting inputs collect in
# build-fuzz/corpus/<target>/ (kept between runs); a failing input is saved
# as build-fuzz/artifacts/<target>-crash-*: fix the fault, then copy the
# input into fuzz/regressions/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 600 local_path
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
build="${PAVIX_FUZZ_BUILD:-build-fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPAVIX_FUZZ=ON -DPAVIX_TESTS=OFF >/dev/null
ninja -C "$build" fuzz_all >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

mkdir -p "$build/artifacts" "$build/logs"
passed=0
failed=0
for target in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$target"
  work="$build/corpus/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work"
  seeds=("fuzz/corpus/$target")
  regressions=()
  if [ -d "fuzz/regressions/$target" ]; then
    seeds+=("fuzz/regressions/$target")
    mapfile -t regressions < <(find "fuzz/regressions/$target" -type f | sort)
  fi
  # Target output (the dispatch target's stderr lines among it) goes to the
  # log; only the verdict and, on failure, the report reach the terminal.
  status=0
  if [ ${#regressions[@]} -gt 0 ]; then
    "$binary" "${regressions[@]}" >"$log" 2>&1 || status=$?
  fi
  if [ $status -eq 0 ]; then
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$work" "${seeds[@]}" >>"$log" 2>&1 || status=$?
  fi
  if [ $status -eq 0 ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $target: ok ($runs runs in ${seconds}s)"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FAILED (exit $status); end of $log:"
    grep -v '^DEBUG: ' "$log" | tail -n 60
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
