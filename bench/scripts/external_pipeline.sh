#!/usr/bin/env bash
# The intake job done by standard tools, one process per step, as a yardstick for a whole sync:
# mbsync (fsync on) pulls INBOX into a Maildir, then per message ripmime takes out the named parts and
# sha256sum hashes them, and pdftotext reads the first 20 pages of every PDF.
#   external_pipeline.sh HOST PORT USER PASSWORD CA_FILE WORK_DIR
# Prints one line: messages, parts, PDFs, and the seconds of each stage.
set -euo pipefail

[[ $# -eq 6 ]] || { echo "usage: $0 HOST PORT USER PASSWORD CA_FILE WORK_DIR" >&2; exit 2; }
host=$1 port=$2 user=$3 password=$4 ca=$5 work=$6
for tool in mbsync ripmime sha256sum pdftotext; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/bootstrap.sh --bench)" >&2; exit 2; }
done

mkdir -p "$work/mail" "$work/parts" "$work/sums"
# The password goes through a file readable by us alone, not the command line.
umask 077
printf '%s\n' "$password" > "$work/password"
cat > "$work/mbsyncrc" <<CONF
FSync yes

IMAPAccount bench
Host $host
Port $port
User $user
PassCmd "cat $work/password"
SSLType IMAPS
CertificateFile $ca

IMAPStore remote
Account bench

MaildirStore local
Path $work/mail/
Inbox $work/mail/INBOX

Channel inbox
Far :remote:
Near :local:
Sync Pull
Create Near
Expunge None
SyncState *
CONF

now() { date +%s.%N; }
t0=$(now)
mbsync -q -c "$work/mbsyncrc" inbox
t1=$(now)

messages=0
for message in "$work"/mail/INBOX/cur/* "$work"/mail/INBOX/new/*; do
  [[ -f $message ]] || continue
  messages=$((messages + 1))
  out="$work/parts/$messages"
  mkdir "$out"
  ripmime -i "$message" -d "$out" --no-nameless
  shopt -s nullglob
  parts=("$out"/*)
  shopt -u nullglob
  (( ${#parts[@]} )) && sha256sum "${parts[@]}" > "$work/sums/$messages"
done
t2=$(now)

pdfs=0
while IFS= read -r -d '' pdf; do
  pdftotext -q -l 20 "$pdf" "$pdf.txt" || true
  pdfs=$((pdfs + 1))
done < <(find "$work/parts" -type f -iname '*.pdf' -print0)
t3=$(now)

parts=$(find "$work/parts" -type f ! -name '*.pdf.txt' | wc -l)
awk -v m="$messages" -v p="$parts" -v d="$pdfs" -v a="$t0" -v b="$t1" -v c="$t2" -v e="$t3" \
  'BEGIN { printf "messages %d parts %d pdfs %d mbsync_s %.3f ripmime_sha256_s %.3f pdftotext_s %.3f\n", m, p, d, b - a, c - b, e - c }'
