# Shared by the shell tests in this folder.

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# A message dialog whose page presses its own button once loaded, so the run
# goes through the real message page and its button without a key press.
self_answering_dialog() {
  local label=$1
  printf '{"title":"pavix check","buttons":["%s"],"html":"<script>addEventListener(%s,function(){document.querySelector(%s).click()})</script>"}\n' \
    "$label" "'load'" "'#buttons button'"
}
