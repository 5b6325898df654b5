#!/usr/bin/env bash
# Sets up, builds and shows a sample dialog. Without a usable display it runs
# under Xvfb, and its time-out ends it; the result line is printed either way.
# Only what pavix needs is installed and built, not the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --no-tests >/dev/null
# The same test with-display.sh makes: a display set but unusable means Xvfb too.
timeout_s=30
{ [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; } || timeout_s=5
printf '{"title":"pavix sample","message":"Hello from pavix.\\nPick an answer.","buttons":["Cancel","OK"],"allowInput":true,"inputPlaceholder":"Your name","timeout":%d}\n' "$timeout_s" \
  | bash scripts/with-display.sh build/pavix
