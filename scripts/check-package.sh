#!/usr/bin/env bash
# Installs a built package into a fresh Debian 12 (minbase) root and runs it there: --version, --help, and
# a first start on the offscreen platform, which must stop at the consent question and write nothing
# under /usr. The same start under Xvfb shows the question's box; its title comes from the X server
# and its text is read back from the screen with Tesseract. Needs root and the Debian mirror; the root
# is removed afterwards.
#   scripts/check-package.sh [path/to/quillby_<version>_<arch>.deb]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "${1:-$(ls "$top"/build-deb/quillby_*.deb)}")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
command -v debootstrap >/dev/null || "$top/scripts/bootstrap.sh" --package

root=$(mktemp -d /tmp/quillby-deb12.XXXXXX)
cleanup() {
  mountpoint -q "$root/proc" && umount "$root/proc"
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
echo "check-package: debootstrap into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { cat "$root.debootstrap.log"; exit 1; }
rm -f "$root.debootstrap.log"
cp "$deb" "$root/tmp/"
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# Quietly, but everything when it fails.
quiet() {
  "$@" >"$root/tmp/step.log" 2>&1 || { cat "$root/tmp/step.log"; exit 1; }
}
echo "check-package: apt-get install ./$(basename "$deb")"
quiet in_root apt-get update -q
quiet in_root sh -c "cd /tmp && apt-get install -y -q ./$(basename "$deb")"
grep -E "^[0-9]+ upgraded, [0-9]+ newly installed" "$root/tmp/step.log"
in_root dpkg-query -W -f='installed: ${Package} ${Version}\n' quillby

echo "\$ quillby --version"
in_root quillby --version
echo "\$ quillby --help"
in_root quillby --help

# The command of the menu entry, on the offscreen platform: still waiting for an answer when the timeout
# ends it (124), with its data root made and the consent not yet stored.
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/ru.brantel.Quillby.desktop")
touch "$root/tmp/before-start"
sleep 1
echo "\$ QT_QPA_PLATFORM=offscreen timeout 15 $exec_line"
status=0
in_root env QT_QPA_PLATFORM=offscreen timeout 15 $exec_line || status=$?
echo "exit status: $status (124: still showing the question when stopped)"
[[ $status -eq 124 ]]
ls "$root/root/Brantel/Quillby"
if command -v sqlite3 >/dev/null; then
  accepted=$(sqlite3 "$root/root/Brantel/Quillby/quillby.sqlite3" "SELECT count(*) FROM settings WHERE key='legal_accepted'")
  echo "consent stored: $accepted"
  [[ $accepted -eq 0 ]]
fi
written=$(find "$root/usr" -newer "$root/tmp/before-start" -print)
echo "written under /usr by the start: ${written:-nothing}"
[[ -z $written ]]

# The same start on a virtual screen, to see the question itself: its box's title and icon (the window
# icon read from /usr/share/quillby) from the X server, its text read back from the screen.
quiet in_root apt-get install -y -q --no-install-recommends xvfb xauth x11-utils netpbm tesseract-ocr
mkdir -p "$root/tmp/fb"
seen=$(in_root sh -c '
  Xvfb :7 -screen 0 1024x768x24 -fbdir /tmp/fb -nolisten tcp >/dev/null 2>&1 & xvfb=$!
  sleep 2
  DISPLAY=:7 timeout 60 quillby >/dev/null 2>&1 & app=$!
  sleep 8
  echo "windows on the screen:"
  DISPLAY=:7 xwininfo -root -children | grep "\"" | grep -v "has no name"
  box=$(DISPLAY=:7 xwininfo -root -children | grep "Первый запуск Quillby" | head -n 1)
  echo "icon of the question box:"
  DISPLAY=:7 xprop -id "$(echo "$box" | awk "{print \$1}")" _NET_WM_ICON | grep -o "Icon ([0-9]* x [0-9]*)" | tr "\n" " "; echo
  # The box'\''s place on the screen, from "500x114+252+287".
  set -- $(echo "$box" | grep -o "[0-9]*x[0-9]*+[0-9]*+[0-9]*" | head -n 1 | tr "x+" "  ")
  xwdtopnm /tmp/fb/Xvfb_screen0 2>/dev/null | pnmcut -left "$3" -top "$4" -width "$1" -height "$2" |
    pnmscale 3 >/tmp/box.pnm
  echo "text in the question box:"
  tesseract /tmp/box.pnm - -l rus+eng 2>/dev/null | grep -v "^\s*$"
  kill $app $xvfb; wait $app $xvfb 2>/dev/null' || true)
echo "$seen"
grep -q '"Первый запуск Quillby"' <<<"$seen"
echo "check-package: all good"
