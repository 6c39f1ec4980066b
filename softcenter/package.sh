#!/usr/bin/env bash
# Builds the SoftCenter package tarn_ledger_<version>_hnd.tar.gz from the add-on sources and
# an agent binary built for the router. The same inputs always give the same bytes: fixed file
# order, modes, owners and times, and gzip without a name or time stamp.
#
#   softcenter/package.sh --bin PATH [--out DIR]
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
root=$stage/tarn_ledger
src=$here/tarn_ledger

# file in the package, source, mode
put() {
    install -D -m "$3" "$2" "$root/$1"
}
put install.sh "$src/install.sh" 0755
put uninstall.sh "$src/uninstall.sh" 0755
put bin/tarn-ledger "$bin" 0755
put scripts/tarn_ledger_config.sh "$src/scripts/tarn_ledger_config.sh" 0755
put init.d/S99tarn_ledger.sh "$src/init.d/S99tarn_ledger.sh" 0755
put webs/Module_tarn_ledger.asp "$src/webs/Module_tarn_ledger.asp" 0644
put res/icon-tarn_ledger.png "$src/res/icon-tarn_ledger.png" 0644
put res/tarn_ledger.js "$src/res/tarn_ledger.js" 0644
printf '%s\n' "$version" > "$root/version"
chmod 0644 "$root/version"

(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum) > "$stage/manifest.sha256"
install -m 0644 "$stage/manifest.sha256" "$root/manifest.sha256"
find "$root" -type d -exec chmod 0755 {} +

mkdir -p "$out"
name=tarn_ledger_${version}_hnd.tar.gz
LC_ALL=C tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 --format=gnu \
    -C "$stage" -cf - tarn_ledger | gzip -9 -n > "$out/$name.tmp"
mv -f "$out/$name.tmp" "$out/$name"
echo "$out/$name"
