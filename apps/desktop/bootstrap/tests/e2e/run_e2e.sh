#!/bin/sh
# Runs the end-to-end suite in a private X server and session bus, with a runtime directory of its
# own so that parallel runs never share the accessibility bus socket or the tray's icon file.
set -eu
runtime=$(mktemp -d /tmp/orvane-e2e-runtime-XXXXXX)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@"
