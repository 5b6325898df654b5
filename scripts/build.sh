#!/usr/bin/env bash
# Configures and builds pavix (build/pavix) and its tests, which need the
# packages of `scripts/setup.sh test`.
# --no-tests: builds pavix alone, which needs only those of `scripts/setup.sh`
# (scripts/sample.sh and scripts/package.sh). A build folder that already
# builds the tests keeps them configured; only pavix is built.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=ON
targets=()
if [ "${1:-}" = --no-tests ]; then
  targets=(pavix)
  grep -qx 'PAVIX_TESTS:BOOL=ON' build/CMakeCache.txt 2>/dev/null || tests=OFF
fi
extra=(-DPAVIX_TESTS="$tests")
if [ "${CI:-}" = "true" ]; then extra+=(-DPAVIX_WERROR=ON); fi
source scripts/compiler-cache.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" "${compiler_cache[@]}" \
  >/dev/null
ninja -C build "${targets[@]}"
