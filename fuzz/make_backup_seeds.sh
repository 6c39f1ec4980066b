#!/usr/bin/env bash
# Writes the seeds of the backup_archive fuzz target (fuzz/corpus/backup_archive/): backups of a
# state directory whose key is a keystore seed of the smallest cost under the keystore targets'
# passphrase, as our writer makes them (tarn-ledger backup), as the add-on's former shell backup
# made them (BusyBox tar) and as GNU tar makes them, and a few that must be refused (a link, a
# directory, a pax header, a long name, a file twice). Each seed is one byte, then the bytes: 0
# and a tar stream (the target packs it), or 1 and the archive as stored.
#   bash fuzz/make_backup_seeds.sh [path to tarn-ledger]    (default build/src/cmd/tarn-ledger)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
agent=$(realpath "${1:-$here/build/src/cmd/tarn-ledger}")
out=$here/fuzz/corpus/backup_archive
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

seed() {  # NAME KIND FILE
  { printf "\\x0$2"; cat "$3"; } > "$out/$1"
}
state() {  # DIR KEYSTORE-SEED LABEL
  mkdir -p -m 700 "$1"
  cp "$here/fuzz/corpus/keystore_decrypt/$2.json" "$1/key.json"
  printf 'fuzz passphrase \xe2\x9c\x93\n' > "$1/key.pass"
  printf '41\n' > "$1/seq"
  "$agent" config --dir "$1" --label "$3" --api http://127.0.0.1:8080
}

state "$work/one" scrypt_n2 "fuzz <one>"
"$agent" backup --dir "$work/one" "$work/one.tar.gz" > /dev/null
seed writer 1 "$work/one.tar.gz"
gzip -dc "$work/one.tar.gz" > "$work/one.tar"
seed writer_tar 0 "$work/one.tar"

state "$work/two" pbkdf2_c1 "two"
rm "$work/two/config.json"
"$agent" backup --dir "$work/two" "$work/two.tar.gz" > /dev/null
seed writer_no_config 1 "$work/two.tar.gz"

# The files of the first backup, for the other tar programs.
files=$work/files
mkdir "$files"
tar -xzf "$work/one.tar.gz" -C "$files"
names=(key.json key.pass address.txt seq tarnledger-backup.txt config.json)
(cd "$files" && busybox tar -cf "$work/busybox.tar" "${names[@]}")
seed busybox_tar 0 "$work/busybox.tar"
(cd "$files" && busybox tar -czf "$work/busybox.tar.gz" "${names[@]}")
seed busybox 1 "$work/busybox.tar.gz"
(cd "$files" && tar --format=gnu -cf "$work/gnu.tar" "${names[@]}")
seed gnu_tar 0 "$work/gnu.tar"

# Refused ones.
(cd "$files" && tar --format=posix -cf "$work/pax.tar" "${names[@]}")
seed refused_pax_headers 0 "$work/pax.tar"
(cd "$files" && ln -s /etc/passwd link && tar --format=ustar -cf "$work/link.tar" "${names[@]}" link && rm link)
seed refused_symlink 0 "$work/link.tar"
(cd "$files" && mkdir sub && tar --format=ustar -cf "$work/dir.tar" "${names[@]}" sub && rmdir sub)
seed refused_directory 0 "$work/dir.tar"
long=$(printf 'k%.0s' {1..120})
(cd "$files" && cp seq "$long" && tar --format=gnu -cf "$work/long.tar" "${names[@]}" "$long" && rm "$long")
seed refused_long_name 0 "$work/long.tar"
(cd "$files" && tar --format=ustar -cf "$work/twice.tar" "${names[@]}" seq)
seed refused_twice 0 "$work/twice.tar"
ls -l "$out"
