#!/usr/bin/env bash
# Installs the rich-text editor (TipTap with its starter kit, tables, text
# style, pictures, sub- and superscript, its HTML conversion and happy-dom)
# that the document tests hand editor HTML to, into build/editor-roundtrip
# (git-ignored), exactly as pinned by scripts/editor-roundtrip/package-lock.json.
# Needs Node.js and npm (install-test-servers.sh brings them). Idempotent.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/scripts/editor-roundtrip
dest=$root/build/editor-roundtrip

stamp=$dest/.installed-lock.json
if [[ -f $stamp ]] && cmp -s "$src/package-lock.json" "$stamp" &&
   [[ -d $dest/node_modules/@tiptap/html ]]; then
  exit 0
fi

echo "install-editor-roundtrip: installing the editor into $dest" >&2
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
npm ci --prefix "$dest" --no-audit --no-fund --ignore-scripts --loglevel=error
cp "$src/package-lock.json" "$stamp"
