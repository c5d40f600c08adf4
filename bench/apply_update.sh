#!/usr/bin/env bash
# `orvane-desktop apply-update` on a 256 MiB release archive (random and compressible content, a few
# thousand files) served from loopback HTTPS, beside a pipeline of standard tools doing the same work:
# curl -o, sha256sum, minisign -Vm, tar --zstd -xf into a new directory, sync.
# Targets: wall time at most 0.8x the pipeline's; peak RSS at most the archive size plus 64 MiB.
# Not part of any test run: it writes about 1.5 GiB under /tmp and takes a minute or two.
#   bench/apply_update.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
runs=${1:-5}
app=apps/desktop/bootstrap
build=build/bench-update
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_EXTRA_CA_FILE="$repo/$app/tests/fixtures/tls/test-ca.pem" >/dev/null
ninja -C "$build" orvane-desktop standin_orvane-cli >/dev/null
exe=$(realpath "$build/$app/orvane-desktop")
cli=$(realpath "$build/$app/tests/standins/orvane-cli")
key_id=$(sed -n 's/^set(ORVANE_RELEASE_SIGNING_KEY_ID "\([^"]*\)".*/\1/p' $app/CMakeLists.txt)
tls=$repo/$app/tests/fixtures/tls
release_key=$repo/$app/tests/fixtures/release-key

work=$(mktemp -d /tmp/orvane-bench-update-XXXXXX)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- The release: 1900 random files of 128 KiB and about 1300 compressible ones of 256 KiB, zstd -3 ----
echo "making the release archive..." >&2
tree=$work/tree
mkdir -p "$tree/lib" "$tree/share"
cp "$cli" "$tree/orvane-cli"
printf 'desktop\n' > "$tree/orvane-desktop"
chmod 0755 "$tree/orvane-desktop"
head -c $((1900 * 131072)) /dev/urandom | split -b 131072 -a 4 -d - "$tree/lib/blob-"
seq 1 40000000 | split -b 262144 -a 4 -d - "$tree/share/text-"
(cd "$tree" && tar -cf - orvane-desktop orvane-cli lib share) | zstd -q -3 -T0 -o "$work/release.tar.zst"
archive=$work/release.tar.zst
size=$(stat -c %s "$archive")
digest=$(sha256sum "$archive" | cut -d' ' -f1)
minisign -S -s "$release_key/minisign.key" -m "$archive" -x "$archive.minisig" -t bench >/dev/null
echo "archive: $((size / 1048576)) MiB, $(find "$tree" -type f | wc -l) files, $(( $(du -sb "$tree" | cut -f1) / 1048576 )) MiB unpacked" >&2

# ---- Loopback HTTPS server with the test certificate ----------------------------------------------
port_file=$work/port
python3 - "$work" "$tls" "$port_file" <<'PY' &
import http.server, ssl, sys, os
root, tls, port_file = sys.argv[1:4]
os.chdir(root)
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(tls + "/test-server.pem", tls + "/test-server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
open(port_file + ".tmp", "w").write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
server_pid=$!
while [[ ! -s $port_file ]]; do sleep 0.05; done
url="https://127.0.0.1:$(cat "$port_file")/release.tar.zst"

json_string() { python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'; }
signature_json=$(json_string < "$archive.minisig")

# A fresh home with 1.0.0 installed, the policy and the signed manifest of 1.1.0, and a request.
prepare_home() {
  local home=$1 root=$1/.local/share/orvane
  local active=$root/releases/1.0.0-aaaaaaaaaaaa
  mkdir -p "$active" "$home/.orvane/update/policies" "$home/.orvane/update/manifests" "$home/.orvane/run"
  chmod 0700 "$home/.orvane/run"
  ln -s "$exe" "$active/orvane-desktop"
  cp "$cli" "$active/orvane-cli"
  ln -s "$active" "$root/current"
  local old=$(printf 'a%.0s' {1..64})
  cat > "$root/install-receipt.json" <<JSON
{"schemaVersion":1,"owner":"native","bundleId":"com.orvane.desktop","desktopVersion":"1.0.0","cliVersion":"1.4.0",
 "platform":"linux","arch":"x86_64","channel":"stable","installRoot":"$root",
 "executablePath":"$exe","bootstrapperPath":"$exe","cliPath":"$root/current/orvane-cli","artifactSha256":"$old",
 "signingKeyId":"$key_id","osSigningIdentity":null,"onboardingSessionId":null,
 "installedEntries":[{"path":"$root","kind":"directory","sha256":null,"linkTarget":null}],
 "retainedVersions":[{"version":"1.0.0","path":"$active","sha256":"$old"}],
 "updateState":"idle","installedAt":"2026-12-01T10:00:00Z"}
JSON
  chmod 0600 "$root/install-receipt.json"
  local manifest=$home/.orvane/update/manifests/stable.json
  cat > "$manifest" <<JSON
{"schemaVersion":1,"channel":"stable","desktopVersion":"1.1.0","cliVersion":"1.5.0",
 "sourceCommit":"$(printf 'c%.0s' {1..40})","publishedAt":"2026-12-01T00:00:00Z",
 "artifacts":{"linux-x64":{"format":"linux-tar-zst-v1","url":"$url","directInstallerUrl":"https://x.invalid/i",
 "byteLength":$size,"sha256":"$digest","signature":$signature_json,"signingKeyId":"$key_id",
 "sbomUrl":"https://x.invalid/s","provenanceUrl":"https://x.invalid/p","osSigningIdentity":null}}}
JSON
  minisign -S -s "$release_key/minisign.key" -m "$manifest" -x "$manifest.minisig" -t bench >/dev/null
  local policy_id=bench-policy-0001
  local policy_name=$(printf '%s' "$policy_id" | sha256sum | cut -d' ' -f1).json
  cat > "$home/.orvane/update/policies/$policy_name" <<JSON
{"schemaVersion":1,"policyId":"$policy_id","expiresAt":"2099-01-01T00:00:00Z",
 "manifest":{"path":"$manifest","byteLength":$(stat -c %s "$manifest"),
 "sha256":"$(sha256sum "$manifest" | cut -d' ' -f1)","signature":$(json_string < "$manifest.minisig"),
 "signingKeyId":"$key_id"}}
JSON
  rm "$manifest.minisig"
  cat > "$home/.orvane/run/apply.json" <<JSON
{"schemaVersion":1,"operation":"apply-update","policyId":"$policy_id","artifactDigest":"$digest",
 "receiptPath":"$root/install-receipt.json","nonce":"$(head -c 32 /dev/urandom | sha256sum | cut -d' ' -f1)"}
JSON
  chmod 0600 "$home/.orvane/run/apply.json"
}

pipeline() {
  local dir=$1
  mkdir -p "$dir/out"
  curl -s --cacert "$tls/test-ca.pem" -o "$dir/download" "$url" &&
    sha256sum "$dir/download" >/dev/null &&
    minisign -q -Vm "$dir/download" -x "$archive.minisig" -p "$release_key/minisign.pub" &&
    tar --zstd -xf "$dir/download" -C "$dir/out" &&
    sync
}
export -f pipeline
export url tls archive release_key

ours_times=() ours_rss=() tools_times=() tools_rss=()
for i in $(seq 1 "$runs"); do
  home=$work/home-$i
  prepare_home "$home"
  sync
  HOME=$home ORVANE_DISABLE_FAILURE_REPORTING=1 /usr/bin/time -f '%e %M' -o "$work/time" \
    "$exe" apply-update --request "$home/.orvane/run/apply.json" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  read -r t m < "$work/time"
  [[ -L $home/.local/share/orvane/current && $(readlink "$home/.local/share/orvane/current") == *1.1.0-* ]] ||
    { echo "apply-update did not install the release" >&2; cat "$work/err" >&2; exit 1; }
  ours_times+=("$t") ours_rss+=("$m")
  rm -rf "$home"
  sync
  /usr/bin/time -f '%e %M' -o "$work/time" bash -c "pipeline $work/tools-$i"
  read -r t m < "$work/time"
  tools_times+=("$t") tools_rss+=("$m")
  rm -rf "$work/tools-$i"
  echo "run $i: apply-update ${ours_times[-1]} s ${ours_rss[-1]} KiB   tools ${tools_times[-1]} s ${tools_rss[-1]} KiB" >&2
done

python3 - "$size" "${ours_times[*]}" "${ours_rss[*]}" "${tools_times[*]}" "${tools_rss[*]}" <<'PY'
import statistics, sys
size = int(sys.argv[1])
ours_t, ours_m, tools_t, tools_m = ([float(x) for x in a.split()] for a in sys.argv[2:6])
mib = 1024.0
print(f"archive {size / 1048576:.0f} MiB, {len(ours_t)} runs each, interleaved")
print(f"{'':22}{'median s':>10}{'min s':>8}{'peak RSS MiB':>14}")
print(f"{'orvane apply-update':22}{statistics.median(ours_t):10.2f}{min(ours_t):8.2f}{max(ours_m) / mib:14.1f}")
print(f"{'tool pipeline':22}{statistics.median(tools_t):10.2f}{min(tools_t):8.2f}{max(tools_m) / mib:14.1f}")
ratio = statistics.median(ours_t) / statistics.median(tools_t)
limit = size / 1048576 + 64
print(f"time ratio {ratio:.2f}x (target <= 0.80x); peak RSS {max(ours_m) / mib:.1f} MiB (target <= {limit:.0f} MiB)")
PY
