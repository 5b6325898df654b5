#!/usr/bin/env bash
# The stages of the full run (scripts/test.sh runs all four when
# PAVIX_CI_FULL=1, which .ci/run sets):
#   main  the tests of the main build (build/) but the end-to-end ones, and
#         of those only the ones whose bounds AddressSanitizer distorts
#         (plain_e2e); the others run once, in the asan stage;
#   fuzz  every fuzz target for PAVIX_FUZZ_SECONDS (default 20) from its seeds,
#         after its kept regression inputs (scripts/fuzz.sh, build-fuzz/);
#   asan  every unit and end-to-end test (but a few, see asan_e2e_skip), with
#         pavix and the unit tests built with AddressSanitizer +
#         UndefinedBehaviorSanitizer (build-asan/);
#   tsan  the bridge tests (background threads, sockets, TCP, TLS, UDP, HTTP,
#         reply scripts),
#         built with ThreadSanitizer (build-tsan/).
# A sanitizer report ends the process that made it with a failure, so it
# fails its test. Each stage prints its time; the last line is the total
# "N passed, N failed" over all of them (tests, and fuzz targets).
#
#   scripts/reliability.sh [main|fuzz|asan|tsan ...]      (default: fuzz asan tsan)
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler-cache.sh
bash scripts/setup.sh test || exit 1
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(fuzz asan tsan)
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
# Two displays, so that two end-to-end tests run at once, each alone on one.
export PAVIX_DISPLAYS=2 PAVIX_RESOURCE_FILE="${PAVIX_RESOURCE_FILE:-$(mktemp)}"
tally="${PAVIX_TALLY:-$(mktemp)}"

# Sanitizer runtimes of this toolchain can fail to map their shadow memory
# under the wide address randomisation of newer kernels; without it they
# work everywhere.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi

# Runs ctest (under the display and a private session bus, which ends with
# it), shows its output and adds its counts to the tally. A run that finds no
# test at all counts as one failure. Sanitized runs go without address
# randomisation (`run_prefix`).
run_prefix=("${no_aslr[@]}")
run_ctest() {
  local log status=0
  log="$(mktemp)"
  "${run_prefix[@]}" bash scripts/with-display.sh dbus-run-session -- \
    ctest --resource-spec-file "$PAVIX_RESOURCE_FILE" --output-on-failure --no-tests=error "$@" 2>&1 | tee "$log" || status=$?
  local summary
  summary="$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)"
  if [ -n "$summary" ]; then
    local failed total
    failed="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")"
    total="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")"
    echo "$((total - failed)) $failed" >>"$tally"
  else
    echo "0 1" >>"$tally"
  fi
  rm -f "$log"
  return $status
}

# -O1 with line tables only: half the compile time of -O2 -g, and still
# readable stack traces. The build lists the tests by running them, so it
# runs with the sanitizer settings too.
# Arguments: build folder, sanitizers, the targets to build, then any "-D"
# settings for cmake.
configure_and_build() {
  local dir="$1" sanitize="$2" targets=() settings=()
  shift 2
  for arg in "$@"; do
    if [[ "$arg" == -D* ]]; then settings+=("$arg"); else targets+=("$arg"); fi
  done
  if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPAVIX_SANITIZE="$sanitize" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    "${compiler_cache[@]}" "${settings[@]}" >/dev/null || ! "${no_aslr[@]}" ninja -C "$dir" "${targets[@]}"; then
    echo "0 1" >>"$tally"  # a build that fails counts as one failed test
    return 1
  fi
}

# Reports also go to files, so that one made by a process whose exit status
# no test looks at still fails the stage.
reports="$(mktemp -d)"
check_reports() {
  local found
  found="$(find "$reports" -type f | sort)"
  [ -z "$found" ] && return 0
  echo "sanitizer reports:"
  for file in $found; do
    echo "--- $file"
    head -n 60 "$file"
  done
  rm -f $found
  echo "0 1" >>"$tally"
  return 1
}

stage_fuzz() {
  local log status=0
  log="$(mktemp)"
  bash scripts/fuzz.sh "${PAVIX_FUZZ_SECONDS:-20}" 2>&1 | tee "$log" || status=$?
  local counts
  counts="$(sed -nE 's/^fuzz: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$log")"
  echo "${counts:-0 1}" >>"$tally"
  rm -f "$log"
  return $status
}

# UBSan: every check of gcc's "undefined" group except vptr, which cannot work
# with JavaScriptCore (tests/sanitizers/README.md).
ubsan_checks=shift,integer-divide-by-zero,unreachable,vla-bound,null,return
ubsan_checks+=,signed-integer-overflow,bounds,alignment,object-size,nonnull-attribute
ubsan_checks+=,returns-nonnull-attribute,bool,enum,pointer-overflow,builtin

# End-to-end tests that run against the plain build only, each for a reason
# of the sanitizer, not of pavix: the soak test, the lifetime tests of a
# flood and of 200 reloads, and the service tests of a caller that outruns a
# busy page and of one that stalls bound the growth of the process's memory, which ASan's
# quarantine makes meaningless; the folder test that serves a file larger
# than memory expects the allocation to fail with std::bad_alloc, which ASan
# reports as a fatal error instead; the first-frame tests measure how fast
# the page draws, which a sanitized pavix does not. Every other end-to-end
# test runs once, against the sanitized pavix.
plain_e2e='^(Soak\.|FirstFrame\.'
plain_e2e+='|Lifetimes\.(AFloodAtABusyPageStaysBounded|TwoHundredReloadsEndWhereTheyBegan|ALargeFetchBodyGoesOnAsItArrives)$'
plain_e2e+='|ServiceTraffic\.ACallerPushingFasterThanThePageTakesWaits$'
plain_e2e+='|ServiceCaller\.ThatStallsLosesNothingAndPavixStaysBounded$'
plain_e2e+='|FolderMode\.FileLargerThanMemoryIsNotFound$)'
# Checks the records every end-to-end run leaves: it runs after them all.
records_check='^ship_schema_e2e_records$'

# The main build's tests, but the end-to-end tests the asan stage runs.
stage_main() {
  bash scripts/build.sh || { echo "0 1" >>"$tally"; return 1; }
  local run_prefix=() status=0
  run_ctest --test-dir build -j3 --timeout 300 -LE e2e -E "$records_check" || status=1
  run_ctest --test-dir build -j3 --timeout 300 -L e2e -R "$plain_e2e" || status=1
  return $status
}

# The end-to-end tests drive whichever binary PAVIX_TEST_BINARY names, so the
# sanitized pavix runs under the driver of the main build (build/): the
# driver's own code needs no sanitizer, and compiling it twice would take
# as long as everything else in this stage.
stage_asan() {
  export ASAN_OPTIONS="log_path=$reports/asan:log_exe_name=1:detect_stack_use_after_return=1"
  ASAN_OPTIONS+=":strict_string_checks=1:check_initialization_order=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:log_exe_name=1:print_stacktrace=1:halt_on_error=1"
  configure_and_build build-asan "address,$ubsan_checks" pavix pavix_unit pavix_unit_gtk || return 1
  # build/ configured by scripts/sample.sh or scripts/package.sh has no tests.
  if [ ! -f build/build.ninja ] || ! grep -qx 'PAVIX_TESTS:BOOL=ON' build/CMakeCache.txt; then
    bash scripts/build.sh || return 1
  fi
  if ! ninja -C build pavix_e2e; then echo "0 1" >>"$tally"; return 1; fi
  local status=0
  run_ctest --test-dir build-asan -j2 --timeout 600 -L unit || status=1
  PAVIX_TEST_BINARY="$PWD/build-asan/pavix" \
    run_ctest --test-dir build -j3 --timeout 600 -L e2e -E "$plain_e2e" || status=1
  (local run_prefix=(); run_ctest --test-dir build -R "$records_check" -FS e2e_records) || status=1
  check_reports || status=1
  return $status
}

stage_tsan() {
  export TSAN_OPTIONS="log_path=$reports/tsan:log_exe_name=1:halt_on_error=1:second_deadlock_stack=1"
  configure_and_build build-tsan thread pavix_unit \
    -DPAVIX_UNIT_ONLY='/(background|socket|tcp|tls|udp|http|reply_scripts)_test\.cpp$' \
    -DPAVIX_CORE_ONLY='/src/(base|bridge)/' || return 1
  local status=0
  run_ctest --test-dir build-tsan -j2 --timeout 600 -L unit || status=1
  check_reports || status=1
  return $status
}

status=0
times=()
for stage in "${stages[@]}"; do
  echo "=== $stage"
  start=$SECONDS
  "stage_$stage" || status=1
  echo "=== $stage took $((SECONDS - start)) s"
  times+=("$stage $((SECONDS - start)) s")
done
echo "=== stage times: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g')"
awk '{ p += $1; f += $2 } END { printf "%d passed, %d failed\n", p, f }' "$tally"
exit $status
