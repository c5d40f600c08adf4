#!/usr/bin/env bash
# Builds the program and runs the desktop shell in a self-contained local environment: a temporary
# home with an install receipt and a signed-in stand-in companion tool, and stand-in hosted chat
# pages served over HTTPS on loopback (the build trusts the test authority and uses the loopback
# channel table). Installs missing dependencies first. Without a display it runs under Xvfb for
# ORVANE_RUN_SECONDS seconds (default 30) and saves a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh

build=build/local
cmake -S "$root" -B "$build" -G Ninja \
  -DORVANE_EXTRA_CA_FILE="$root/apps/desktop/bootstrap/tests/fixtures/tls/test-ca.pem" \
  -DORVANE_REPORT_ORIGIN=https://127.0.0.1:47613 \
  -DORVANE_CHANNEL_CONFIG="$root/apps/desktop/bootstrap/tests/fixtures/channels-loopback.json" >/dev/null
ninja -C "$build" orvane-desktop standin_orvane-cli standin_hosted-site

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

fixtures="$root/apps/desktop/bootstrap/tests/fixtures"
standins=$(realpath "$build/apps/desktop/bootstrap/tests/standins")
mkdir -p "$home/.orvane" "$home/site" "$home/chat-folder"
chmod 700 "$home/.orvane"
cp "$fixtures/local-run/onboarding/index.html" "$home/site/index.html"
printf '{"userId":"00000000-0000-4000-8000-00000000c0de"}' > "$home/.orvane/credentials.json"
echo "A file in the chat folder." > "$home/chat-folder/readme.txt"

export HOME="$home" ORVANE_DISABLE_FAILURE_REPORTING=1 STANDIN_CLI_SITE="$home/site" STANDIN_CLI_LOG="$home/standin.log"
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME ORVANE_TOKEN ORVANE_BASE_URL

# The stand-in hosted chat on the stable channel's loopback origin.
STANDIN_SITE_DIR="$fixtures/local-run/hosted" STANDIN_SITE_CERT="$fixtures/tls/test-server.pem" \
  STANDIN_SITE_KEY="$fixtures/tls/test-server.key" STANDIN_SITE_LOG="$home/hosted.log" \
  "$standins/hosted-site" > "$home/hosted.out" &
site_pid=$!
trap 'kill $site_pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 50); do grep -q ready "$home/hosted.out" 2>/dev/null && break; sleep 0.1; done

echo "Temporary home: $home"
echo "Hosted chat stand-in: https://127.0.0.1:47621/dashboard/agents"
echo "Chat folder to pick when asked: $home/chat-folder"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "\$ orvane-desktop launch-agent   (close the window to end)"
  "$exe" launch-agent
else
  seconds=${ORVANE_RUN_SECONDS:-30}
  shot="$root/$build/run-screenshot.png"
  echo "No display: running under xvfb-run and dbus-run-session for $seconds seconds; a screenshot goes to $shot"
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    "$1" launch-agent &
    shell=$!
    sleep "$2"
    import -window root "$3" 2>/dev/null && echo "Screenshot saved: $3"
    kill $shell 2>/dev/null; wait $shell 2>/dev/null
    exit 0' run "$exe" "$seconds" "$shot"
fi
echo "Stand-in tool calls:"
sed -n '/^installer\|^onboarding\|^sign-in/p' "$home/standin.log" 2>/dev/null || true
