#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local run need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev
  libzstd-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libarchive-dev
  libicu-dev libbrotli-dev libboost-stacktrace1.81-dev libhowardhinnant-date-dev libgtest-dev
  libcpp-httplib-dev xvfb xauth dbus minisign zstd xdotool wmctrl x11-utils openbox imagemagick fonts-dejavu-core
  ca-certificates git clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
