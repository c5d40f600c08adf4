#!/bin/sh
# Runs the start benchmark under a private session bus and Xvfb. Usage: bench/shell_start/run.sh BUILD_DIR [RUNS]
# BUILD_DIR is a test build (the stand-in tool and site, the loopback channel table).
set -e
build=${1:?build directory}
runs=${2:-21}
here=$(cd "$(dirname "$0")" && pwd)
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
# A runtime directory of its own, as the end-to-end suite has.
runtime=$(mktemp -d /tmp/orvane-bench-runtime-XXXXXX)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/bench/bench_shell_start" "$runs" "$build/bench/bench_bare_webkit" "$here/../../apps/desktop/bootstrap/shell/index.html" \
  "$build/bench/libbench_load_event.so"
