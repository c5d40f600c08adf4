#!/usr/bin/env bash
# Idle CPU of the running desktop shell: the real orvane-desktop (launch-agent) signed in with the
# stand-in tool, the stand-in hosted chat page loaded, under Xvfb; after it settles, the CPU time of
# the shell and of all its descendants (the web engine's processes) over a window of idle time.
#
#   bench/idle_shell.sh BUILD_DIR [SECONDS]   (a build configured with the loopback channel table)
set -euo pipefail
build=$(realpath "$1"); seconds=${2:-120}
root=$(cd "$(dirname "$0")/.." && pwd)
fixtures="$root/apps/desktop/bootstrap/tests/fixtures"
exe="$build/apps/desktop/bootstrap/orvane-desktop"
standins="$build/apps/desktop/bootstrap/tests/standins"
home=$(mktemp -d /tmp/orvane-bench-XXXXXX)
trap 'kill $site 2>/dev/null || true; rm -rf "$home"' EXIT
receipt_dir="$home/.local/share/orvane"; mkdir -p "$receipt_dir" "$home/.orvane"
sed -e "s|@HOME@|$home|g" -e "s|@EXE@|$exe|g" -e "s|@CLI@|$standins/orvane-cli|g" \
  -e "s|@VERSION@|$(sed -n 's/^set(ORVANE_VERSION "\([^"]*\)".*/\1/p' "$root/apps/desktop/bootstrap/CMakeLists.txt")|g" \
  -e "s|@KEY@|$(sed -n 's/^set(ORVANE_RELEASE_SIGNING_KEY_ID "\([^"]*\)".*/\1/p' "$root/apps/desktop/bootstrap/CMakeLists.txt")|g" \
  > "$receipt_dir/install-receipt.json" <<'JSON'
{
  "schemaVersion": 1, "owner": "native", "bundleId": "com.orvane.desktop", "desktopVersion": "@VERSION@",
  "cliVersion": "1.4.0", "platform": "linux", "arch": "x86_64", "channel": "stable",
  "installRoot": "@HOME@/.local/share/orvane", "executablePath": "@EXE@", "bootstrapperPath": "@EXE@",
  "cliPath": "@CLI@", "artifactSha256": "0000000000000000000000000000000000000000000000000000000000000000",
  "signingKeyId": "@KEY@", "osSigningIdentity": null, "onboardingSessionId": null,
  "installedEntries": [ { "path": "@HOME@/.local/share/orvane", "kind": "directory", "sha256": null, "linkTarget": null } ],
  "retainedVersions": [ { "version": "@VERSION@", "path": "@HOME@/.local/share/orvane/releases/@VERSION@", "sha256": "0000000000000000000000000000000000000000000000000000000000000000" } ], "updateState": "idle", "installedAt": "2026-12-01T10:00:00Z"
}
JSON
chmod 600 "$receipt_dir/install-receipt.json"
printf '{"userId":"00000000-0000-4000-8000-00000000c0de"}' > "$home/.orvane/credentials.json"
STANDIN_SITE_DIR="$fixtures/local-run/hosted" STANDIN_SITE_CERT="$fixtures/tls/test-server.pem" \
  STANDIN_SITE_KEY="$fixtures/tls/test-server.key" "$standins/hosted-site" > "$home/site.out" &
site=$!
sleep 1
export HOME="$home" ORVANE_DISABLE_FAILURE_REPORTING=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  exe=$1; seconds=$2
  "$exe" launch-agent & shell=$!
  sleep 15
  kill -0 $shell 2>/dev/null || { echo "the shell did not start" >&2; exit 1; }
  ticks() { # utime+stime of the shell and all its descendants, in clock ticks
    local total=0 pids="$shell" all="$shell"
    while [ -n "$pids" ]; do
      local next=""
      for p in $pids; do for c in $(cat /proc/$p/task/*/children 2>/dev/null); do next="$next $c"; all="$all $c"; done; done
      pids=$next
    done
    for p in $all; do
      [ -r /proc/$p/stat ] || continue
      read -r -a f < <(sed "s/.*) //" /proc/$p/stat)
      total=$((total + f[11] + f[12]))
    done
    echo "$total $(echo $all | wc -w)"
  }
  read -r t0 n0 < <(ticks); s0=$(date +%s.%N)
  sleep "$seconds"
  read -r t1 n1 < <(ticks); s1=$(date +%s.%N)
  hz=$(getconf CLK_TCK)
  awk -v t=$((t1 - t0)) -v hz=$hz -v a=$s0 -v b=$s1 -v n=$n1 "BEGIN { cpu = t / hz; wall = b - a;
    printf \"idle shell: %.2f s CPU over %.0f s in %d processes = %.3f%% of one core (target under 0.5%%)\n\", cpu, wall, n, cpu / wall * 100 }"
  kill $shell; wait $shell 2>/dev/null || true' idle "$exe" "$seconds"
