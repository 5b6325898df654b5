#!/usr/bin/env bash
# Sets up, builds and runs every test (unit tests, then end-to-end tests of
# the real binary under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
bash scripts/with-display.sh ctest --test-dir build --output-on-failure -j2 --timeout 300 "$@"
