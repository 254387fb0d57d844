#!/usr/bin/env bash
# Installs the MCP servers from npm that the tests of internal/mcp start as
# real peers, into build/mcp-servers (git-ignored), exactly as pinned by
# scripts/mcp-test-servers/package-lock.json. Installs Node.js and npm from
# Debian when they are missing. Idempotent: nothing is fetched when the
# installed set matches the lock file.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/scripts/mcp-test-servers
dest=$root/build/mcp-servers

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-test-servers: installing nodejs and npm" >&2
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  want=()
  command -v node >/dev/null 2>&1 || want+=(nodejs)
  command -v npm >/dev/null 2>&1 || want+=(npm)
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${want[@]}"
fi

stamp=$dest/.installed-lock.json
if [[ -f $stamp ]] && cmp -s "$src/package-lock.json" "$stamp" &&
   [[ -d $dest/node_modules/@modelcontextprotocol/server-everything ]] &&
   [[ -d $dest/node_modules/@modelcontextprotocol/server-filesystem ]]; then
  exit 0
fi

echo "install-test-servers: installing the MCP test servers into $dest" >&2
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
npm ci --prefix "$dest" --no-audit --no-fund --ignore-scripts --loglevel=error
cp "$src/package-lock.json" "$stamp"
