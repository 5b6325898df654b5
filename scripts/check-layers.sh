#!/usr/bin/env bash
# The layering the build relies on, checked on the sources themselves:
# - only src/platform (and the unit tests that need the real platform, in
#   tests/unit_gtk) may include GTK, GLib, GDK or WebKit headers;
# - nothing in src/base includes anything from another source folder;
# - every source folder includes only from its own floor and the floors
#   below it, in the order of the floor table of docs/architecture.md (its
#   "## Layers" table, top floor first). The table is the one place that
#   order is written down, so a folder missing from it fails too.
set -uo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2
status=0
toolkit='^\s*#\s*include\s*[<"](gtk/|glib|gio/|gdk/|gdk-pixbuf/|webkit2/|jsc/|libsoup)'
if found=$(grep -rnE "$toolkit" src tests/unit --include='*.cpp' --include='*.hpp' |
           grep -v '^src/platform/'); then
  echo "GTK/GLib/WebKit headers outside src/platform:"
  echo "$found"
  status=1
fi
if found=$(grep -rnE '^\s*#\s*include\s*"' src/base | grep -vE '#\s*include\s*"base/'); then
  echo "src/base includes from above itself:"
  echo "$found"
  status=1
fi

# The folders of the floor table, top floor first: the first `src/NAME/` in
# the folder column of each row.
floors=$(awk '
  /^## / { in_layers = ($0 ~ /^## Layers[[:space:]]*$/); next }
  in_layers && /^\|/ {
    split($0, cell, "|")
    if (match(cell[3], /`src\/[^\/`]+\/`/)) print substr(cell[3], RSTART + 5, RLENGTH - 7)
  }' docs/architecture.md)
if [ "$(printf '%s\n' "$floors" | grep -c .)" -lt 2 ]; then
  echo "no floor table (## Layers, folder column \`src/NAME/\`) in docs/architecture.md"
  exit 1
fi
for dir in src/*/; do
  name=$(basename "$dir")
  if ! printf '%s\n' "$floors" | grep -qxF "$name"; then
    echo "src/$name/ has no floor in the table of docs/architecture.md"
    status=1
  fi
done
if found=$(grep -rnE '^\s*#\s*include\s*"[^"/]+/' src --include='*.cpp' --include='*.hpp' |
           awk -v order="$floors" '
             BEGIN { n = split(order, f, "\n"); for (i = 1; i <= n; i++) rank[f[i]] = n - i }
             {
               split($0, path, "/"); from = path[2]
               to = $0; sub(/^[^"]*"/, "", to); sub(/\/.*/, "", to)
               if ((from in rank) && (to in rank) && rank[to] > rank[from]) {
                 print $0 "  (" from "/ is below " to "/)"; bad = 1
               }
             }
             END { exit !bad }'); then
  echo "includes from a higher floor (docs/architecture.md, Layers):"
  echo "$found"
  status=1
fi
[ $status -eq 0 ] && echo "layers: ok"
exit $status
