#!/usr/bin/env bash
# Builds the plain Merlin package tarnledger-merlin.tar.gz (no SoftCenter; installed over SSH with
# its install.sh) from the add-on sources and an agent binary built for the router, and a copy of
# it in a folder named by the version for releases. The same inputs always give the same bytes:
# fixed file order, modes, owners and times, and gzip without a name or time stamp.
#
#   merlin/package.sh --bin PATH [--out DIR]     prints the path of OUT/tarnledger-merlin.tar.gz
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
bin=
out=$repo/dist

while (($#)); do
    case $1 in
        --bin) bin=${2:?--bin needs a path}; shift 2 ;;
        --out) out=${2:?--out needs a directory}; shift 2 ;;
        *) echo "usage: $0 --bin PATH [--out DIR]" >&2; exit 2 ;;
    esac
done
[[ -n $bin ]] || { echo "usage: $0 --bin PATH [--out DIR]" >&2; exit 2; }
[[ -f $bin ]] || { echo "package: no agent binary at $bin" >&2; exit 1; }

version=$(sed -n 's/.*AgentVersion = "\([0-9.]*\)";.*/\1/p' "$repo/src/agent/version.hpp")
[[ -n $version ]] || { echo "package: cannot read the agent version" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
folder=tarnledger-merlin
root=$stage/$folder
src=$here/tarnledger

# file in the package, source, mode
put() {
    install -D -m "$3" "$2" "$root/$1"
}
put install.sh "$src/install.sh" 0755
put uninstall.sh "$src/uninstall.sh" 0755
put tarnledger.sh "$src/tarnledger.sh" 0755
put tarn-ledger "$bin" 0755
put tarnledger.asp "$src/tarnledger.asp" 0644
put tarnledger.js "$src/tarnledger.js" 0644
put tarnledger_merlin.js "$src/tarnledger_merlin.js" 0644
put tarnledger.css "$src/tarnledger.css" 0644
printf '%s\n' "$version" > "$root/version"
chmod 0644 "$root/version"

(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs md5sum) > "$stage/manifest.md5"
install -m 0644 "$stage/manifest.md5" "$root/manifest.md5"
find "$root" -type d -exec chmod 0755 {} +

mkdir -p "$out/$version"
name=$folder.tar.gz
LC_ALL=C tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 --format=gnu \
    -C "$stage" -cf - "$folder" | gzip -9 -n > "$out/$name.tmp"
cp "$out/$name.tmp" "$out/$version/$name.tmp"
mv -f "$out/$version/$name.tmp" "$out/$version/$name"
mv -f "$out/$name.tmp" "$out/$name"
echo "$out/$name"
