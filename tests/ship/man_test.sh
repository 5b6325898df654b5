#!/usr/bin/env bash
# The man page renders without a single warning and has the sections a
# section-1 page is expected to have.
# usage: man_test.sh MAN_PAGE VERSION
set -euo pipefail
page=$1 version=$2
. "$(dirname "$0")/common.sh"

warnings=$(groff -ww -z -man "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l warns: $warnings"
head -n 1 "$page" | grep -q "^\.TH PAVIX 1 [0-9-]* \"pavix $version\"" ||
  fail "the .TH line is not for section 1 of pavix $version: $(head -n 1 "$page")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  grep -qx "\.SH \"\?$section\"\?" "$page" || fail "no $section section"
done
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for word in PAVIX_DEBUG SSL_CERT_FILE SSL_CERT_DIR 101 pavix/webview; do
  grep -q -- "$word" <<<"$rendered" || fail "the page does not mention $word"
done
echo "man page: ok"
