#!/usr/bin/env bash
# Sets up, builds and runs every test (unit tests, then end-to-end tests of
# the real binary under Xvfb). With PAVIX_CI_FULL=1 (.ci/run sets it) the
# run is scripts/reliability.sh's: the main build's tests, fuzzing,
# AddressSanitizer + UBSan (which runs most end-to-end tests, so that each
# runs once) and ThreadSanitizer builds; the last line then counts every test
# of every stage as "N passed, N failed".
# The tests run under a private session bus (dbus-run-session): the session
# and accessibility buses that GTK would otherwise start for a display with
# none would outlive the run.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/setup.sh test
echo "=== set-up took $((SECONDS - start)) s"
start=$SECONDS
bash scripts/build.sh
echo "=== build took $((SECONDS - start)) s"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
# Two displays, so that two end-to-end tests run at once, each alone on one.
export PAVIX_DISPLAYS=2 PAVIX_RESOURCE_FILE="${PAVIX_RESOURCE_FILE:-$(mktemp)}"
if [ "${PAVIX_CI_FULL:-}" != 1 ]; then
  exec bash scripts/with-display.sh dbus-run-session -- \
    ctest --test-dir build --resource-spec-file "$PAVIX_RESOURCE_FILE" --output-on-failure -j3 \
    --timeout 300 "$@"
fi

# The full run: the stages of scripts/reliability.sh, the main one first;
# each end-to-end test runs once, most of them against the sanitized build.
exec bash scripts/reliability.sh main fuzz asan tsan
