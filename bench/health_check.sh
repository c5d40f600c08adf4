#!/usr/bin/env bash
# Wall time and peak memory of `orvane-desktop health-check` (stand-in tool that exits at once,
# reporting off) beside that tool alone. Target: the bootstrapper adds under 10 ms and
# under 10 MiB over the child alone.
#   bench/health_check.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" orvane-desktop bench_measure >/dev/null
exe=$(realpath "$build/apps/desktop/bootstrap/orvane-desktop")
# The companion tool: a minimal program that prints a version and exits at once.
cli="$build/bench/version-tool"
printf '#include <stdio.h>\nint main(void){puts("orvane-cli 1.4.0");return 0;}\n' | cc -O2 -x c - -o "$cli"
cli=$(realpath "$cli")
home=$(mktemp -d /tmp/orvane-bench-XXXXXX)
trap 'rm -rf "$home"' EXIT
key_id=$(sed -n 's/^set(ORVANE_RELEASE_SIGNING_KEY_ID "\([^"]*\)".*/\1/p' apps/desktop/bootstrap/CMakeLists.txt)
mkdir -p "$home/.local/share/orvane"
digest=$(printf '%064d' 0)
cat > "$home/.local/share/orvane/install-receipt.json" <<JSON
{"schemaVersion":1,"owner":"native","bundleId":"com.orvane.desktop","desktopVersion":"0.1.54","cliVersion":"1.4.0",
 "platform":"linux","arch":"x86_64","channel":"stable","installRoot":"$home/.local/share/orvane",
 "executablePath":"$exe","bootstrapperPath":"$exe","cliPath":"$cli","artifactSha256":"$digest",
 "signingKeyId":"$key_id","osSigningIdentity":null,"onboardingSessionId":null,
 "installedEntries":[{"path":"$home/.local/share/orvane","kind":"directory"}],
 "retainedVersions":[{"version":"0.1.54","path":"$home/r","sha256":"$digest"}],
 "updateState":"idle","installedAt":"now"}
JSON
export HOME="$home" ORVANE_DISABLE_FAILURE_REPORTING=1
echo "A: orvane-desktop health-check    B: orvane-cli --version alone    ($runs runs each, interleaved)"
"$build/bench/bench_measure" "$runs" -- "$exe" health-check -- "$cli" --version >/dev/null 2>&1 || true
"$build/bench/bench_measure" "$runs" -- "$exe" health-check -- "$cli" --version 2>&1 | grep -v '^orvane-cli'
