#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Quorel need.
# Idempotent: packages already present are skipped, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache make pkg-config git
  # the fuzz harnesses: clang, libFuzzer's runtime, the symbolizer of their reports
  clang-19 libclang-rt-19-dev llvm-19
  # libraries
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libsimdjson-dev libre2-dev libidn2-dev
  libboost-dev libzip-dev libpugixml-dev libhowardhinnant-date-dev libexpat1-dev
  # the Unicode confusables data and normalisation (finding injected phrases however spelled)
  libicu-dev
  # what a file that is not text is (the read tool): libmagic and its compiled database
  libmagic-dev libmagic-mgc
  # decoding images from outside (PNG, JPEG, WebP); encoding; the recognition probe's text drawing
  libpng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libstb-dev libfreetype-dev
  # documents: DOCX packages, PDF drawing with text layout
  libcairo2-dev libpango1.0-dev
  # programs the code and its tests call
  sqlite3 curl ripgrep grep python3 openssl tzdata procps less
  # gofmt: the Go parser behind the edit tool's and the repository map's Go checks
  golang-go
  # the desktop program: windows, tray, protected storage of secrets, the model's command sandbox
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev bubblewrap
  # the seccomp filter of the model's read-only commands
  libseccomp-dev
  # the command screen's differential test follows every program bash starts
  strace
  # the page's text, and its emoji in colour (reactions, the editor's buttons)
  fonts-dejavu-core fonts-noto-color-emoji
  # the desktop program's and the page's tests: a virtual display, a window manager and a real browser
  xvfb xauth dbus-x11 openbox chromium
  # the page tests read a drawn QR code back from a screenshot
  zbar-tools
  # the document tests read our DOCX and PDF files back; pandoc is the export benchmark's baseline
  # the image decoding tests make their images of five formats
  imagemagick webp
  python3-docx libreoffice-writer-nogui qpdf poppler-utils libxml2-utils unzip pandoc
  # the mail tests: a real SMTP server on loopback
  python3-aiosmtpd
  # the team-chat relay tests: a relay server on loopback (WebSocket and file blocks)
  python3-aiohttp python3-nacl
  # the team chat's direct path: QUIC with GnuTLS, mDNS through the Avahi daemon
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libavahi-client-dev
  # its discovery tests between network namespaces: a daemon of each side (dbus-daemon comes
  # with dbus-x11 above), Avahi's own tools and python-zeroconf as the other peer, ip and tc
  # (netem loss), nft (the same loss on kernels built without netem)
  avahi-daemon avahi-utils iproute2 python3-zeroconf nftables
  # its independent QUIC peer: a Go program on quic-go (golang-go is above), built offline
  golang-github-lucas-clemente-quic-go-dev
  # our PDF module: text layer, page rendering and offline recognition; its tests make scanned pages
  python3-fitz python3-pypdf tesseract-ocr tesseract-ocr-rus tesseract-ocr-eng
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 || ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}" >&2
  if [[ $(id -u) -ne 0 ]]; then
    SUDO=sudo
  else
    SUDO=
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The MCP servers from npm (and Node.js) that the MCP tests talk to.
bash "$(dirname "$0")/install-test-servers.sh"
# The rich-text editor the document tests hand editor HTML to.
bash "$(dirname "$0")/install-editor-roundtrip.sh"
