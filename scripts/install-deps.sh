#!/bin/sh
# Installs, from Debian's packages, whatever quib-proxy needs to build and test
# and is not on this machine yet. Does nothing when everything is present.
# --tests also installs what only the tests use: dpkg-dev and file let cpack
# work out the Debian package's dependencies, the Python and Node packages are
# the clients of the client set-up tests, python3-websockets the WebSocket
# peers of the upgrade tests, prometheus the server the fleet test scrapes
# with (and promtool), chromium the headless browser of the usage page test;
# ccache and lld make the repeated builds of scripts/test.sh quicker.
set -eu

PACKAGES="g++ cmake make pkg-config libssl-dev zlib1g-dev libzstd-dev libnghttp2-dev \
libsimdjson-dev nlohmann-json3-dev libcurl4-openssl-dev libgtest-dev libbenchmark-dev \
ca-certificates curl openssl python3"
if [ "${1:-}" = "--tests" ]; then
    PACKAGES="$PACKAGES dpkg-dev file python3-requests python3-httpx python3-websockets nodejs prometheus chromium ccache lld"
fi

missing=""
for pkg in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "installing:$missing" >&2
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
