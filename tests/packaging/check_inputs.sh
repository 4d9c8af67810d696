#!/usr/bin/env bash
# Checks what the package installs for the desktop: the entry and the software-centre data pass their
# validators, and every icon size exists with the size its folder names.
#   check_inputs.sh <packaging folder> <configured metainfo file>
set -uo pipefail
packaging=$1
metainfo=$2
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

desktop-file-validate "$packaging/ru.brantel.Quillby.desktop" || fail "desktop entry does not validate"
appstreamcli validate --no-net "$metainfo" || fail "metainfo does not validate"
grep -q '^Comment\[ru\]=.' "$packaging/ru.brantel.Quillby.desktop" || fail "desktop entry has no Russian comment"
grep -q '<summary xml:lang="ru">' "$metainfo" || fail "metainfo has no Russian summary"
grep -q '<p xml:lang="ru">' "$metainfo" || fail "metainfo has no Russian description"

# Width and height are the big-endian words at bytes 16 and 20 of a PNG (its IHDR chunk).
png_size() {
  local w h
  read -r w h < <(od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  echo "${w}x${h}"
}
icons="$packaging/icons/hicolor"
for size in 16 24 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/ru.brantel.Quillby.png"
  if [[ ! -f $png ]]; then
    fail "no ${size}x${size} icon"
  elif [[ $(head -c 8 "$png" | od -An -tx1 | tr -d ' ') != 89504e470d0a1a0a ]]; then
    fail "$png is not a PNG"
  elif [[ $(png_size "$png") != "${size}x${size}" ]]; then
    fail "$png is $(png_size "$png"), not ${size}x${size}"
  fi
done
svg="$icons/scalable/apps/ru.brantel.Quillby.svg"
grep -q '<svg[^>]*viewBox="0 0 256 256"' "$svg" || fail "the scalable icon has no square viewBox"

[[ $failed -eq 0 ]] && echo "packaging inputs: all good"
exit $failed
