#!/usr/bin/env bash
# Installs, from Debian packages, whatever the build and the tests need and is
# missing. Does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libgdk-pixbuf-2.0-dev
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev
  libgtest-dev googletest
  xvfb xauth xdotool x11-utils libx11-dev openssl ca-certificates
  python3 jq openbox wmctrl dbus-daemon
  clang libclang-rt-14-dev
  librsvg2-common
  curl
  libjs-pdf
  weston python3-jsonschema dpkg-dev file groff-base man-db nodejs
  nginx
  mosquitto mosquitto-clients redis-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
