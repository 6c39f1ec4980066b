#!/usr/bin/env bash
# Builds the SoftCenter package tarnledger.tar.gz (module "tarnledger") from the add-on sources
# and an agent binary built for the router, and a copy of it in a folder named by the version
# for releases. The same inputs always give the same bytes: fixed file order, modes, owners and
# times, and gzip without a name or time stamp.
#
#   softcenter/package.sh --bin PATH [--out DIR]     prints the path of OUT/tarnledger.tar.gz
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
module=tarnledger
root=$stage/$module
src=$here/$module

# file in the package, source, mode
put() {
    install -D -m "$3" "$2" "$root/$1"
}
put install.sh "$src/install.sh" 0755
put uninstall.sh "$src/uninstall.sh" 0755
put .valid "$src/.valid" 0644
put bin/tarn-ledger "$bin" 0755
put scripts/${module}_config.sh "$src/scripts/${module}_config.sh" 0755
put init.d/S99${module}.sh "$src/init.d/S99${module}.sh" 0755
put webs/Module_${module}.asp "$src/webs/Module_${module}.asp" 0644
put res/icon-${module}.png "$src/res/icon-${module}.png" 0644
put res/${module}.js "$src/res/${module}.js" 0644
put res/${module}.css "$src/res/${module}.css" 0644
printf '%s\n' "$version" > "$root/version"
chmod 0644 "$root/version"

# The MD5 sum of every other file, which install.sh checks with the router's md5sum.
(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs md5sum) > "$stage/manifest.md5"
install -m 0644 "$stage/manifest.md5" "$root/manifest.md5"
find "$root" -type d -exec chmod 0755 {} +

mkdir -p "$out/$version"
name=$module.tar.gz
LC_ALL=C tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 --format=gnu \
    -C "$stage" -cf - "$module" | gzip -9 -n > "$out/$name.tmp"
cp "$out/$name.tmp" "$out/$version/$name.tmp"
mv -f "$out/$version/$name.tmp" "$out/$version/$name"
mv -f "$out/$name.tmp" "$out/$name"
echo "$out/$name"
