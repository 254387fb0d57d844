#!/usr/bin/env bash
# Starts the desktop program from a build folder, once it exists.
set -euo pipefail
build=${1:-build/release}
if [[ -x "$build/desktop/quorel" ]]; then
  exec "$build/desktop/quorel" "${@:2}"
fi
echo "quorel: the desktop program is not built yet; only the core libraries and their tests exist." >&2
exit 1
