#!/bin/sh
# Runs the start benchmark under a private session bus and Xvfb. Usage: bench/shell_start/run.sh BUILD_DIR [RUNS]
set -e
build=${1:?build directory}
runs=${2:-21}
here=$(cd "$(dirname "$0")" && pwd)
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/bench/bench_shell_start" "$runs" "$build/bench/bench_bare_webkit" "$here/../../apps/desktop/bootstrap/shell/index.html"
