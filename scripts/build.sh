#!/usr/bin/env bash
# Configures and builds pavix (build/pavix) and its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
extra=()
if [ "${CI:-}" = "true" ]; then extra+=(-DPAVIX_WERROR=ON); fi
# Rebuilds of several checkouts on one machine share compiled objects.
# The tests' precompiled header is used only when ccache is told that its
# time stamps and predefined macros may be trusted.
if command -v ccache >/dev/null; then
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
ninja -C build
