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

# Writes a 1x1 PNG to $1 (an icon for tests where the source tree has none).
write_png() {
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"\x00\x33\x66\x99\xff")) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
}
