#!/usr/bin/env bash
# The layering the build relies on, checked on the sources themselves:
# only src/platform (and the unit tests that need the real platform, in
# tests/unit_gtk) may include GTK, GLib, GDK or WebKit headers, and nothing in
# src/base includes anything from another source folder.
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
[ $status -eq 0 ] && echo "layers: ok"
exit $status
