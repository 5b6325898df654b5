#!/usr/bin/env bash
# Builds the Debian package of pavix from build/ and prints its path as the
# last line. The package's dependencies are computed from the binary.
# --no-build: package what build/ holds now (the tests use it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --no-build ]; then
  bash scripts/setup.sh
  bash scripts/build.sh --no-tests >/dev/null
fi
(cd build && cpack -G DEB --config CPackConfig.cmake >/dev/null)
ls -t build/package/pavix_*.deb | head -n 1 | xargs realpath
