#!/usr/bin/env bash
# scripts/check-layers.sh on scratch copies of the sources and docs/: the tree as it
# is passes, and each planted fault makes it fail.
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# A source file of `folder` that includes a header of the folder above it.
plant_include() {  # folder include
  printf '#include "%s"\n' "$2" > "src/$1/planted_upward.cpp"
}
# Swaps two rows of the floor table: the order is the doc's, not the script's.
swap_rows() {  # upper lower
  python3 - "$1" "$2" <<'PY'
import sys
path = "docs/architecture.md"
lines = open(path).read().split("\n")
upper = next(i for i, l in enumerate(lines) if l.startswith("|") and f"`src/{sys.argv[1]}/`" in l)
lower = next(i for i, l in enumerate(lines) if l.startswith("|") and f"`src/{sys.argv[2]}/`" in l)
lines[upper], lines[lower] = lines[lower], lines[upper]
open(path, "w").write("\n".join(lines))
PY
}

# name | what to do to the copy | expected exit status | text the output must hold
cases=(
  "clean tree|:|0|layers: ok"
  "bridge includes webview|plant_include bridge webview/intake.hpp|1|src/bridge/planted_upward.cpp:1:"
  "platform includes page assets|plant_include platform page/assets.hpp|1|(platform/ is below page/)"
  "base includes records|plant_include base records/result.hpp|1|src/base includes from above itself"
  "records includes loop|plant_include records loop/event_loop.hpp|1|src/records/planted_upward.cpp"
  "same floor and below pass|plant_include webview base/posix_io.hpp; plant_include page page/assets.hpp|0|layers: ok"
  "floor order read from the doc|swap_rows loop webview|1|src/loop/dispatch.hpp"
  "folder missing from the table|mkdir src/extra|1|src/extra/ has no floor"
  "no table in the doc|sed -i 's/^## Layers/## Floors/' docs/architecture.md|1|no floor table"
  "toolkit header outside platform|printf '#include <gtk/gtk.h>\n' > src/loop/planted.cpp|1|GTK/GLib/WebKit headers outside src/platform"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name change want_status want_text <<< "$entry"
  copy="$scratch/$(echo "$name" | tr ' ' '_')"
  mkdir -p "$copy"
  mkdir -p "$copy/tests"
  cp -r "$root/src" "$root/docs" "$copy/"
  cp -r "$root/tests/unit" "$copy/tests/"
  (cd "$copy" && eval "$change") || { echo "FAIL $name: could not prepare the copy"; failures=$((failures + 1)); continue; }
  output=$(bash "$root/scripts/check-layers.sh" "$copy" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || [[ "$output" != *"$want_text"* ]]; then
    echo "FAIL $name: exit $status (want $want_status), output:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done
[ "$failures" -eq 0 ]
