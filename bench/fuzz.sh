#!/usr/bin/env bash
# Runs the libFuzzer targets for SECONDS each, in parallel (one per core), each on its own corpus
# (build/corpus/<target>, seeded from tests/fuzz/seeds/<target>), and prints per target the
# executions and any finding (crash, leak, timeout or out-of-memory input, kept under
# build/findings/<target>). Exits non-zero when a target found something.
#   bench/fuzz.sh SECONDS [TARGET...]      e.g. bench/fuzz.sh 600, bench/fuzz.sh 30 signature
# Builds with clang-16 in build-fuzz (ORVANE_FUZZ_BUILD overrides the directory).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:?usage: bench/fuzz.sh SECONDS [TARGET...]}
shift
build=${ORVANE_FUZZ_BUILD:-build-fuzz}
sources=apps/desktop/bootstrap/tests/fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$sources"/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

CC=${CC:-clang-16} CXX=${CXX:-clang++-16} cmake -S "$root" -B "$build" -G Ninja -DORVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_EXTRA_CA_FILE="$root/apps/desktop/bootstrap/tests/fixtures/tls/test-ca.pem" \
  -DORVANE_REPORT_ORIGIN=https://127.0.0.1:47613 >/dev/null
ninja -C "$build" "${targets[@]/#/fuzz_}" >/dev/null

bin="$build/apps/desktop/bootstrap/tests/fuzz"
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/orvane-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() { # name
  local name=$1 corpus="$build/corpus/$1" findings="$build/findings/$1" tmp="$scratch/$1"
  mkdir -p "$corpus" "$findings" "$tmp"
  local seeds=()
  [ -d "$sources/seeds/$name" ] && seeds=("$sources/seeds/$name")
  local rc=0
  TMPDIR="$tmp" "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$scratch/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$scratch/$name.rc"
}

slots=$(nproc)
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  run_target "$name" &
done
wait

status=0
printf '%-20s %14s %8s  %s\n' target executions corpus finding
for name in "${targets[@]}"; do
  log="$scratch/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  units=$(find "$build/corpus/$name" -type f | wc -l)
  found=$(grep -m1 -oE '(crash|leak|timeout|oom|slow-unit)-[0-9a-f]+' "$log" || true)
  rc=$(cat "$scratch/$name.rc")
  note=none
  if [ -n "$found" ] || [ "$rc" != 0 ]; then
    status=1
    note="${found:+$build/findings/$name/$found}"
    [ -z "$note" ] && note="exit $rc"
    cp "$log" "$build/findings/$name/last.log"
    grep -m1 -E 'ERROR: |runtime error:|deadly signal' "$log" | sed 's/^/    /' >&2 || true
  fi
  printf '%-20s %14s %8s  %s\n' "$name" "${execs:-?}" "$units" "$note"
done
exit $status
