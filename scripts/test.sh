#!/usr/bin/env bash
# Builds and runs every test: once in a plain test build, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then builds the libFuzzer targets with clang-16 and runs each for 30 s
# (in parallel), failing on a finding. Installs missing dependencies first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh

jobs=$(nproc)
configure() { # build-dir extra-args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja \
    -DORVANE_EXTRA_CA_FILE="$root/apps/desktop/bootstrap/tests/fixtures/tls/test-ca.pem" \
    -DORVANE_REPORT_ORIGIN=https://127.0.0.1:47613 \
    -DORVANE_CHANNEL_CONFIG="$root/apps/desktop/bootstrap/tests/fixtures/channels-loopback.json" \
    "$@" >/dev/null
}

configure build/test
ninja -C build/test
(cd build/test && ctest -j"$jobs" --output-on-failure)

configure build/sanitize -DORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ninja -C build/sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/sanitize && ctest -j"$jobs" --output-on-failure)

# Fuzz smoke: every reader's target keeps building and finds nothing in a short run.
unset ASAN_OPTIONS UBSAN_OPTIONS
ORVANE_FUZZ_BUILD=build/fuzz bash bench/fuzz.sh 30
