#!/usr/bin/env bash
# Regenerates the DOCX fixtures of the reader's tests from the sources here,
# with python-docx, pandoc and LibreOffice. The outputs are committed; run
# this by hand when a source changes: bash make_fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 make_python_docx.py python_docx.docx
pandoc -f markdown -o pandoc.docx pandoc.md

convert() {  # source, filter, output name
  soffice -env:UserInstallation="file://$work/profile" --headless ${2:+--infilter="$2"} \
    --convert-to 'docx:MS Word 2007 XML' --outdir "$work" "$1" >/dev/null 2>&1
  mv "$work/$(basename "${1%.*}").docx" "$3"
}
convert libreoffice.fodt "" libreoffice.docx
convert libreoffice.html "HTML (StarWriter)" libreoffice_html.docx
ls -l ./*.docx
