#!/usr/bin/env bash
# Sets up, builds and runs every test (unit tests, then end-to-end tests of
# the real binary under Xvfb). With PAVIX_CI_FULL=1 (.ci/run sets it) the
# reliability stages follow: fuzzing, AddressSanitizer + UBSan and
# ThreadSanitizer builds (scripts/reliability.sh); the last line then counts
# every test of every stage as "N passed, N failed".
# The tests run under a private session bus (dbus-run-session): the session
# and accessibility buses that GTK would otherwise start for a display with
# none would outlive the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
bash scripts/build.sh
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
# Two displays, so that two end-to-end tests run at once, each alone on one.
export PAVIX_DISPLAYS=2 PAVIX_RESOURCE_FILE="${PAVIX_RESOURCE_FILE:-$(mktemp)}"
if [ "${PAVIX_CI_FULL:-}" != 1 ]; then
  exec bash scripts/with-display.sh dbus-run-session -- \
    ctest --test-dir build --resource-spec-file "$PAVIX_RESOURCE_FILE" --output-on-failure -j3 \
    --timeout 300 "$@"
fi

log="$(mktemp)"
export PAVIX_TALLY="$(mktemp)"
start=$SECONDS
status=0
bash scripts/with-display.sh dbus-run-session -- \
  ctest --test-dir build --resource-spec-file "$PAVIX_RESOURCE_FILE" --output-on-failure -j3 \
    --timeout 300 "$@" 2>&1 | tee "$log" || status=$?
echo "=== main tests took $((SECONDS - start)) s"
summary="$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)"
if [ -n "$summary" ]; then
  sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/' <<<"$summary" |
    awk '{ print $1 - $2, $2 }' >>"$PAVIX_TALLY"
else
  echo "0 1" >>"$PAVIX_TALLY"
fi
bash scripts/reliability.sh || status=1
exit $status
