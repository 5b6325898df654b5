#!/usr/bin/env bash
# Installs, from Debian packages, whatever is missing of:
#   scripts/setup.sh [build]   what building, packaging and running pavix needs
#                              (scripts/sample.sh, scripts/package.sh);
#   scripts/setup.sh test      that, and what the tests, the reliability stages
#                              and the benchmarks add (scripts/test.sh, .ci/run).
# Does nothing, and needs no root, when everything is already there.
#
# The test packages bring system services (nginx, redis-server, mosquitto).
# They are installed with /usr/sbin/policy-rc.d denying every start, and those
# this run installs are not enabled at boot either: the tests start servers of
# their own, on loopback.
set -euo pipefail

mode="${1:-build}"

# The build (scripts/build.sh; ccache when there is one), the package
# (scripts/package.sh: cpack computes its dependencies with dpkg-shlibdeps,
# which needs `file`), and running pavix: CA certificates for its HTTPS,
# GTK's SVG icons (only recommended by GTK), and the private display
# scripts/with-display.sh starts when there is none (Xvfb, xdpyinfo; xauth for
# xvfb-run).
build_packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libgdk-pixbuf-2.0-dev
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev
  dpkg-dev file
  ca-certificates librsvg2-common
  xvfb xauth x11-utils
)

# Configuring the build with its tests (scripts/build.sh's default) needs
# GoogleTest, node and libx11-dev. Then what the tests run: the window manager
# and window tools of the end-to-end tests, the session bus every run gets,
# the fuzz targets' clang, the Wayland, schema and man page checks, the PDF
# viewer a folder test serves, the servers and clients of the bridge tests,
# openssl, python3 and jq; and curl, for the fetch benchmark.
test_packages=(
  libgtest-dev googletest libx11-dev nodejs
  xdotool openbox wmctrl dbus-daemon
  clang libclang-rt-14-dev
  weston python3 python3-jsonschema groff-base man-db
  libjs-pdf
  nginx mosquitto mosquitto-clients redis-server
  openssl curl jq
)

# The test packages that are system services, each with its unit.
services=(nginx:nginx.service redis-server:redis-server.service mosquitto:mosquitto.service)

case "$mode" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [build|test]" >&2
    exit 2
    ;;
esac

# One query for all of them; a package dpkg has never heard of is not printed.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)

missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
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

if [ "$mode" = build ]; then
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  exit 0
fi

new_services=()
new_units=()
for entry in "${services[@]}"; do
  for p in "${missing[@]}"; do
    if [ "$p" = "${entry%%:*}" ]; then
      new_services+=("${entry%%:*}")
      new_units+=("${entry#*:}")
    fi
  done
done

# While installing, a policy-rc.d that denies every start (invoke-rc.d and
# deb-systemd-invoke ask it). One that was already there is put aside and
# comes back afterwards; a copy left aside by a run that was killed is the
# original, so it stays where it is and comes back this time.
policy=/usr/sbin/policy-rc.d
saved=/usr/sbin/policy-rc.d.pavix-setup-saved
restore_policy() {
  rm -f "$policy"
  if [ -e "$saved" ] || [ -L "$saved" ]; then mv "$saved" "$policy"; fi
}
if { [ -e "$policy" ] || [ -L "$policy" ]; } && ! { [ -e "$saved" ] || [ -L "$saved" ]; }; then
  mv "$policy" "$saved"
fi
trap restore_policy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
printf '#!/bin/sh\n# pavix scripts/setup.sh: no service starts while it installs packages.\nexit 101\n' >"$policy"
chmod 755 "$policy"

apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Installing enabled them at boot; only those this run installed are disabled.
if [ ${#new_units[@]} -gt 0 ]; then
  if command -v systemctl >/dev/null; then
    systemctl disable --quiet "${new_units[@]}" >/dev/null 2>&1 || true
  elif command -v update-rc.d >/dev/null; then
    for s in "${new_services[@]}"; do update-rc.d "$s" disable >/dev/null 2>&1 || true; done
  fi
  names="${new_services[*]}"
  echo "setup: the test packages bring the system services ${names// /, }:" \
    "installed, but not started nor enabled at boot; the tests start their own servers on loopback"
fi
