#!/usr/bin/env bash
# Builds the program and runs it in a self-contained local environment: a temporary home with an
# install receipt and a stand-in companion tool. Installs missing dependencies first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh

build=build/local
cmake -S "$root" -B "$build" -G Ninja \
  -DORVANE_EXTRA_CA_FILE="$root/apps/desktop/bootstrap/tests/fixtures/tls/test-ca.pem" \
  -DORVANE_REPORT_ORIGIN=https://127.0.0.1:47613 >/dev/null
ninja -C "$build" orvane-desktop standin_orvane-cli

home=$(mktemp -d /tmp/orvane-home-XXXXXX)
trap 'rm -rf "$home"' EXIT
exe=$(realpath "$build/apps/desktop/bootstrap/orvane-desktop")
cli=$(realpath "$build/apps/desktop/bootstrap/tests/standins/orvane-cli")
version=$(sed -n 's/^set(ORVANE_VERSION "\([^"]*\)".*/\1/p' apps/desktop/bootstrap/CMakeLists.txt)
key_id=$(sed -n 's/^set(ORVANE_RELEASE_SIGNING_KEY_ID "\([^"]*\)".*/\1/p' apps/desktop/bootstrap/CMakeLists.txt)
mkdir -p "$home/.local/share/orvane"
cat > "$home/.local/share/orvane/install-receipt.json" <<JSON
{
  "schemaVersion": 1,
  "owner": "native",
  "bundleId": "com.orvane.desktop",
  "desktopVersion": "$version",
  "cliVersion": "1.4.0",
  "platform": "linux",
  "arch": "x86_64",
  "channel": "stable",
  "installRoot": "$home/.local/share/orvane",
  "executablePath": "$exe",
  "bootstrapperPath": "$exe",
  "cliPath": "$cli",
  "artifactSha256": "$(printf '%064d' 0)",
  "signingKeyId": "$key_id",
  "osSigningIdentity": null,
  "onboardingSessionId": null,
  "installedEntries": [
    { "path": "$home/.local/share/orvane", "kind": "directory", "sha256": null, "linkTarget": null }
  ],
  "retainedVersions": [
    { "version": "$version", "path": "$home/.local/share/orvane/releases/$version", "sha256": "$(printf '%064d' 0)" }
  ],
  "updateState": "idle",
  "installedAt": "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
}
JSON
chmod 600 "$home/.local/share/orvane/install-receipt.json"

echo "Temporary home: $home"
echo "\$ orvane-desktop health-check"
HOME="$home" ORVANE_DISABLE_FAILURE_REPORTING=1 "$exe" health-check
echo "health-check: healthy (exit status 0)"
