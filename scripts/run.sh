#!/usr/bin/env bash
# Starts the desktop program from a build folder. Without a display (no
# DISPLAY or WAYLAND_DISPLAY) it serves the page to a browser and prints the
# address to open.
set -euo pipefail
build=${1:-build/release}
if [[ -x "$build/desktop/quorel" ]]; then
  exec "$build/desktop/quorel" "${@:2}"
fi
echo "quorel: $build/desktop/quorel is missing; build it with 'make build PRESET=release'." >&2
exit 1
