#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*.cpp, clang) and runs each of them,
# as many at once as there are cores (PAVIX_FUZZ_JOBS): first once over its
# kept regression inputs, then for SECONDS (default 60) from its seed corpus,
# with the tokens of fuzz/<target>.dict when there is one. New interesting
# inputs collect in build-fuzz/corpus/<target>/ (kept between runs); a
# failing input is saved as build-fuzz/artifacts/<target>-crash-*: fix the
# fault, then copy the input into fuzz/regressions/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 600 local_path
#
# clang and its sanitizer runtimes come with `scripts/setup.sh test`.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
build="${PAVIX_FUZZ_BUILD:-build-fuzz}"

mkdir -p "$build"
source scripts/compiler-cache.sh
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPAVIX_FUZZ=ON -DPAVIX_TESTS=OFF "${compiler_cache[@]}" && ninja -C "$build" fuzz_all; } \
  >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  echo "fuzz: the targets did not build"
  exit 1
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

# The sanitizer runtimes can fail to map their shadow memory under the wide
# address randomisation of newer kernels; without it they work everywhere.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi

mkdir -p "$build/artifacts" "$build/logs"

# Replays the target's regression inputs, then fuzzes it; all its output goes
# to its log (the dispatch target writes a stderr line per unknown action),
# its exit status to <log>.status.
run_target() {
  local target="$1" binary="$build/fuzz/fuzz_$1" log="$build/logs/$1.log" status=0
  local seeds=("fuzz/corpus/$target") regressions=() dict=()
  if [ -f "fuzz/$target.dict" ]; then dict=(-dict="fuzz/$target.dict"); fi
  mkdir -p "$build/corpus/$target"
  if [ -d "fuzz/regressions/$target" ]; then
    seeds+=("fuzz/regressions/$target")
    mapfile -t regressions < <(find "fuzz/regressions/$target" -type f | sort)
  fi
  : >"$log"
  if [ ${#regressions[@]} -gt 0 ]; then
    "${no_aslr[@]}" "$binary" "${regressions[@]}" >>"$log" 2>&1 || status=$?
  fi
  if [ $status -eq 0 ]; then
    "${no_aslr[@]}" "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "${dict[@]}" \
      "$build/corpus/$target" "${seeds[@]}" >>"$log" 2>&1 || status=$?
  fi
  echo $status >"$log.status"
}

# Each target runs on one core; run as many at once as there are cores.
parallel="${PAVIX_FUZZ_JOBS:-$(nproc)}"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$target" &
done
wait

passed=0
failed=0
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  status="$(cat "$log.status" 2>/dev/null || echo 1)"
  if [ "$status" -eq 0 ]; then
    runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $target: ok ($runs runs in ${seconds}s)"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FAILED (exit $status); end of $log:"
    grep -av '^DEBUG: ' "$log" | tail -n 60
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
