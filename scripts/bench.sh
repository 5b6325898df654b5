#!/usr/bin/env bash
# Sets up, builds and runs every benchmark (each bench/*.cpp program) under a
# display, one after another so they do not compete for the machine. Each
# prints its figures as ratios of contenders measured in the same run.
# Arguments go to every benchmark, e.g. --runs 5. Never part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
status=0
for source in bench/*.cpp; do
  name="$(basename "$source" .cpp)"
  [ "$name" = bare_host ] && continue  # the floor the others run, not a benchmark
  echo "=== $name"
  bash scripts/with-display.sh "build/bench/$name" "$@" || status=1
done
exit $status
