#!/usr/bin/env bash
# Installs what Quillby needs from Debian's packages, only what is missing.
#   scripts/bootstrap.sh          build and run dependencies
#   scripts/bootstrap.sh --test   plus what the test suite and benchmarks need
#   scripts/bootstrap.sh --bench  plus the standard tools bench_sync compares a sync with
#   scripts/bootstrap.sh --package  plus what scripts/package.sh and its checks of the .deb need
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n libgl-dev qt6-networkauth-dev
  libgmime-3.0-dev libglib2.0-dev libpoppler-cpp-dev libzip-dev libpugixml-dev libarchive-dev
  qtkeychain-qt6-dev libicu-dev nlohmann-json3-dev libsqlite3-dev
  libtesseract-dev tesseract-ocr-rus tesseract-ocr-eng
  qt6-image-formats-plugins catdoc
)
if [[ "${1:-}" == "--test" || "${1:-}" == "--bench" ]]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
    dovecot-imapd openssl util-linux
    dbus gnome-keyring
    qpdf poppler-utils sqlite3
    clang-format git
    xvfb xauth imagemagick
    desktop-file-utils appstream
  )
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(isync ripmime poppler-utils tesseract-ocr)
fi
if [[ "${1:-}" == "--package" ]]; then
  packages+=(dpkg-dev file desktop-file-utils appstream lintian debootstrap)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
echo "bootstrap: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
