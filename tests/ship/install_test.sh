#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: the files land where the README says,
# and the installed binary runs from another folder and finds its icon.
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
. "$source/tests/ship/common.sh"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/pavix share/man/man1/pavix.1 share/doc/pavix/README.md share/doc/pavix/page-api.md \
         share/doc/pavix/schema/options.schema.json share/doc/pavix/schema/result.schema.json \
         share/doc/pavix/examples/python/ask.py; do
  [ -f "$prefix/$f" ] || fail "cmake --install did not put $f in the prefix"
done
[ -x "$prefix/bin/pavix" ] || fail "the installed pavix is not executable"
cmp -s "$source/LICENSE" "$prefix/share/doc/pavix/copyright" ||
  fail "share/doc/pavix/copyright is not the LICENSE"
icons=("$source"/data/icons/pavix.*)
[ -e "${icons[0]}" ] || fail "no icons in $source/data/icons"
for icon in "${icons[@]}"; do
  [ -f "$prefix/share/pavix/$(basename "$icon")" ] || fail "icon $(basename "$icon") not installed"
done

# From a folder holding nothing of pavix's: no icon in the current folder either.
work=$(mktemp -d -p "$prefix")
out=$(cd "$work" && self_answering_dialog Installed | "$prefix/bin/pavix" 2>"$prefix/err") ||
  fail "installed pavix failed: $(cat "$prefix/err")"
[ "$out" = '{"button":"Installed"}' ] || fail "installed pavix printed '$out'; stderr: $(cat "$prefix/err")"
if grep -q 'icon' "$prefix/err"; then fail "installed pavix did not find its icon: $(cat "$prefix/err")"; fi
echo "install: ok"
