#!/usr/bin/env bash
# pavix on Wayland, with no X server: a message dialog answers, a URL-mode
# page uses the page API, and what Wayland cannot do is said once each.
# Then, with an X server as well, X11 is preferred unless GDK_BACKEND says
# otherwise.
# usage: wayland_test.sh PAVIX_BINARY SOURCE_DIR
set -euo pipefail
pavix=$1 source=$2
. "$source/tests/ship/common.sh"
tmp=$(mktemp -d)
x_display=${DISPLAY:-}
export XDG_RUNTIME_DIR=$tmp/runtime XDG_DATA_HOME=$tmp/data
mkdir -m 700 "$XDG_RUNTIME_DIR"
socket=pavix-test-$$
weston --backend=headless-backend.so --socket="$socket" --idle-time=0 --no-config \
  >"$tmp/weston.log" 2>&1 &
weston_pid=$!
trap 'kill $weston_pid 2>/dev/null; wait $weston_pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 1 200); do
  [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
  kill -0 $weston_pid 2>/dev/null || fail "weston did not start: $(cat "$tmp/weston.log")"
  sleep 0.05
done
[ -S "$XDG_RUNTIME_DIR/$socket" ] || fail "weston made no socket: $(cat "$tmp/weston.log")"

# Only Wayland from here: no X server to fall back on.
unset DISPLAY
export WAYLAND_DISPLAY=$socket

# 1. The message dialog, asked to be placed and kept on top, which Wayland
#    does not allow: one warning each, and the dialog still answers.
dialog=$(self_answering_dialog Wayland | sed 's/}$/,"pos":{"x":10,"y":20},"alwaysOnTop":true}/')
out=$(timeout 60 "$pavix" <<<"$dialog" 2>"$tmp/err") || fail "dialog: status $?: $(cat "$tmp/err")"
[ "$out" = '{"button":"Wayland"}' ] || fail "dialog printed '$out': $(cat "$tmp/err")"
[ "$(grep -c '^Warning: Wayland does not let a window place itself' "$tmp/err")" = 1 ] ||
  fail "no single placement warning: $(cat "$tmp/err")"
[ "$(grep -c '^Warning: Wayland does not let a window stay above others' "$tmp/err")" = 1 ] ||
  fail "no single always-on-top warning: $(cat "$tmp/err")"

# 2. A URL-mode page: storage, window control (asked twice, warned once) and a
#    native UDP round trip to itself.
cat >"$tmp/page.html" <<'HTML'
<!doctype html>
<meta charset="utf-8">
<title>wayland page</title>
<script>
  pavix.saveData('k', { n: 1 });
  nuvapi.setPosition(5, 5);
  nuvapi.setPosition(6, 6);
  nuvapi.setAlwaysOnTop(true);
  nuvapi.setSize(320, 200);
  const got = new Promise((resolve) => {
    nuvapi.udp.listen(0, (bytes) => resolve(new TextDecoder().decode(bytes))).then((handle) =>
      nuvapi.udp.send('127.0.0.1', handle.port, 'over wayland'));
  });
  got.then((text) => window.ipc.postMessage(JSON.stringify(
    { button: 'OK', form: { stored: pavix.loadData('k', null), udp: text } })));
</script>
HTML
out=$(timeout 60 "$pavix" <<<"{\"url\":\"file://$tmp/page.html\"}" 2>"$tmp/err") ||
  fail "page: status $?: $(cat "$tmp/err")"
[ "$out" = '{"button":"OK","form":{"stored":{"n":1},"udp":"over wayland"}}' ] ||
  fail "page printed '$out': $(cat "$tmp/err")"
[ "$(grep -c '^Warning: Wayland' "$tmp/err")" = 2 ] || fail "page warnings: $(cat "$tmp/err")"

# 3. Both an X server and Wayland: X11 wins (the window is an X window and
#    nothing is ignored); GDK_BACKEND=wayland still chooses Wayland.
if [ -n "$x_display" ]; then
  export DISPLAY=$x_display
  out=$(timeout 60 "$pavix" <<<"$dialog" 2>"$tmp/err") || fail "both: status $?: $(cat "$tmp/err")"
  [ "$out" = '{"button":"Wayland"}' ] || fail "both: printed '$out': $(cat "$tmp/err")"
  if grep -q 'Wayland' "$tmp/err"; then fail "with X11 there, pavix used Wayland: $(cat "$tmp/err")"; fi
  out=$(GDK_BACKEND=wayland timeout 60 "$pavix" <<<"$dialog" 2>"$tmp/err") ||
    fail "GDK_BACKEND=wayland: status $?: $(cat "$tmp/err")"
  [ "$out" = '{"button":"Wayland"}' ] || fail "GDK_BACKEND=wayland printed '$out'"
  grep -q '^Warning: Wayland' "$tmp/err" || fail "GDK_BACKEND=wayland did not choose Wayland"
fi
echo "wayland: ok"
