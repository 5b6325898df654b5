#!/usr/bin/env bash
# Sets up, builds and shows a sample dialog. Without a display it runs under
# Xvfb, and its time-out ends it; the result line is printed either way.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
timeout_s=30
[ -z "${DISPLAY:-}" ] && timeout_s=5
printf '{"title":"pavix sample","message":"Hello from pavix.\\nPick an answer.","buttons":["Cancel","OK"],"allowInput":true,"inputPlaceholder":"Your name","timeout":%d}\n' "$timeout_s" \
  | bash scripts/with-display.sh build/pavix
