#!/usr/bin/env bash
# The Debian package: built by CPack with dependencies computed from the
# binary; as root it is installed with dpkg, run from /usr/bin and removed.
# usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
. "$source/tests/ship/common.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

bash "$source/scripts/package.sh" --no-build >"$tmp/package.log" 2>&1 || fail "package.sh: $(cat "$tmp/package.log")"
deb=$(tail -n 1 "$tmp/package.log")
[ -f "$deb" ] || fail "package.sh did not name a package: $(cat "$tmp/package.log")"
case "$(basename "$deb")" in pavix_*_amd64.deb | pavix_*_"$(dpkg --print-architecture)".deb) ;;
  *) fail "unexpected package name $deb" ;; esac

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libssl3 libcurl4 libc6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
for f in ./usr/bin/pavix ./usr/share/man/man1/pavix.1 ./usr/share/doc/pavix/README.md \
         ./usr/share/doc/pavix/copyright \
         ./usr/share/doc/pavix/schema/options.schema.json ./usr/share/doc/pavix/examples/shell/ask.sh; do
  grep -qx -- "$f" "$tmp/contents" || fail "the package lacks $f"
done

if [ "$(id -u)" -ne 0 ]; then
  echo "package: built and checked; not root, so not installed"
  exit 0
fi
if dpkg-query -W -f='${Status}' pavix 2>/dev/null | grep -q 'ok installed'; then
  echo "package: built and checked; a pavix package is installed already, so left alone"
  exit 0
fi

# dpkg refuses to run while another package tool holds its lock; wait for that.
dpkg_retry() {
  for _ in $(seq 1 120); do
    if dpkg "$@" >"$tmp/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$tmp/dpkg.log" || break
    sleep 1
  done
  fail "dpkg $*: $(cat "$tmp/dpkg.log")"
}

# Whatever goes wrong once dpkg has started, the machine is left without pavix.
trap 'dpkg -r pavix >/dev/null 2>&1; rm -rf "$tmp"' EXIT
dpkg_retry -i "$deb"
out=$(cd / && self_answering_dialog Packaged | /usr/bin/pavix 2>"$tmp/err") ||
  fail "/usr/bin/pavix failed: $(cat "$tmp/err")"
# (Some minimal systems tell dpkg to leave out man pages; the package has it, as checked above.)
if [ -e /usr/share/man/man1/pavix.1 ]; then
  man -w pavix >/dev/null 2>&1 || fail "man pavix does not find the page"
fi
dpkg_retry -r pavix
[ "$out" = '{"button":"Packaged"}' ] || fail "/usr/bin/pavix printed '$out'; stderr: $(cat "$tmp/err")"

# Removed cleanly: the package is gone and so is every file it brought.
if dpkg-query -W -f='${Status}' pavix 2>/dev/null | grep -q 'installed'; then
  fail "pavix is still installed: $(dpkg-query -W -f='${Status}' pavix)"
fi
while read -r f; do
  path=${f#.}
  [ -d "$path" ] && continue
  [ ! -e "$path" ] || fail "$path is left after dpkg -r"
done <"$tmp/contents"
[ ! -e /usr/share/doc/pavix ] || fail "/usr/share/doc/pavix is left after dpkg -r"
echo "package: built, installed, run from /usr/bin/pavix and removed"
