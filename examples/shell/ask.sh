#!/usr/bin/env bash
# Four ways to use pavix from a shell script, with jq to build and read JSON.
# Run it with pavix on the PATH, or say which binary: PAVIX=build/pavix bash ask.sh
set -euo pipefail
pavix=${PAVIX:-pavix}
pages="$(cd "$(dirname "$0")/../pages" && pwd)"

# 1. A message dialog. Enter presses the last button; closing the window
#    answers with the first one.
answer=$(jq -cn '{title: "pavix example: deploy", message: "Deploy to production?",
                  buttons: ["Cancel", "Deploy"]}' | "$pavix")
echo "message: $(jq -r .button <<<"$answer")"

# 2. An input prompt, filled in with the login name, that gives up after 20 seconds.
#    (USER is not set everywhere, in cron or a container for one: the account then names it.)
answer=$(jq -cn --arg user "${USER:-$(id -un 2>/dev/null)}" '{title: "pavix example: name", message: "Your name?",
                  allowInput: true, defaultValue: $user, inputPlaceholder: "name", timeout: 20}' |
         "$pavix")
echo "input: $(jq -r 'if .timeout then "(no answer)" else .value end' <<<"$answer")"

# 3. A page of your own (URL mode); it answers with a form of its own.
answer=$(jq -cn --arg url "file://$pages/visits.html" '{url: $url}' | "$pavix")
echo "page: $(jq -r '"\(.button), visit \(.form.visits // "?")"' <<<"$answer")"

# 4. Service mode: the page's native calls come to this script, which serves
#    them and answers on pavix's standard input. Two named pipes keep both
#    ends open for as long as the script needs them.
fifos=$(mktemp -d)
trap 'rm -rf "$fifos"' EXIT
mkfifo "$fifos/in" "$fifos/out"
"$pavix" <"$fifos/in" >"$fifos/out" &
pid=$!
exec {to_pavix}>"$fifos/in" {from_pavix}<"$fifos/out"
jq -cn --arg url "file://$pages/service.html" '{url: $url, service: true}' >&$to_pavix
result= sent="nothing sent"
while IFS= read -r line <&$from_pavix; do
  case "$(jq -r '._action // ""' <<<"$line")" in
    udp-send)
      # A real service would send the datagram; this one only reports it.
      sent="page sent \"$(jq -r .data <<<"$line" | base64 -d)\" to $(jq -r '"\(.host):\(.port)"' <<<"$line")"
      jq -c '{_cbid, result: null}' <<<"$line" >&$to_pavix
      ;;
    "") result=$line; break ;;  # the result line ends the run
    *) ;;                       # title updates and other actions: not served here
  esac
done
exec {to_pavix}>&- {from_pavix}<&-
wait "$pid"
echo "service: $sent; result $(jq -r .button <<<"$result")"
