# What the two add-on package scripts (softcenter/package.sh, merlin/package.sh) share: their
# command line, the agent's version, a staging folder, and the reproducible archive. Sourced by
# bash with `set -euo pipefail`; PACKAGE_USAGE names the calling script's usage line.
#
#   package_start FOLDER "$@"   reads --bin PATH [--out DIR]; sets bin, out, version, and root
#                               (the package's folder FOLDER in a fresh staging folder)
#   put FILE SOURCE MODE        FILE in the package, from SOURCE, with MODE
#   package_finish NAME         manifest.md5 of every file, then OUT/NAME and OUT/VERSION/NAME;
#                               prints the path of OUT/NAME
# The same inputs always give the same bytes: fixed file order, modes, owners and times, and gzip
# without a name or time stamp.

package_start() {
    local folder=$1 repo
    shift
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    bin=
    out=$repo/dist
    while (($#)); do
        case $1 in
            --bin) bin=${2:?--bin needs a path}; shift 2 ;;
            --out) out=${2:?--out needs a directory}; shift 2 ;;
            *) echo "usage: $PACKAGE_USAGE" >&2; exit 2 ;;
        esac
    done
    [[ -n $bin ]] || { echo "usage: $PACKAGE_USAGE" >&2; exit 2; }
    [[ -f $bin ]] || { echo "package: no agent binary at $bin" >&2; exit 1; }
    version=$(sed -n 's/.*AgentVersion = "\([0-9.]*\)";.*/\1/p' "$repo/src/agent/version.hpp")
    [[ -n $version ]] || { echo "package: cannot read the agent version" >&2; exit 1; }
    package_stage=$(mktemp -d)
    trap 'rm -rf "$package_stage"' EXIT
    package_folder=$folder
    root=$package_stage/$folder
}

put() {
    install -D -m "$3" "$2" "$root/$1"
}

package_finish() {
    local name=$1
    printf '%s\n' "$version" > "$root/version"
    chmod 0644 "$root/version"
    (cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs md5sum) > "$package_stage/manifest.md5"
    install -m 0644 "$package_stage/manifest.md5" "$root/manifest.md5"
    find "$root" -type d -exec chmod 0755 {} +
    mkdir -p "$out/$version"
    LC_ALL=C tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 --format=gnu \
        -C "$package_stage" -cf - "$package_folder" | gzip -9 -n > "$out/$name.tmp"
    cp "$out/$name.tmp" "$out/$version/$name.tmp"
    mv -f "$out/$version/$name.tmp" "$out/$version/$name"
    mv -f "$out/$name.tmp" "$out/$name"
    echo "$out/$name"
}
