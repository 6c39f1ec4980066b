#!/usr/bin/env bash
# Builds the SoftCenter package tarnledger.tar.gz (module "tarnledger") from the add-on sources
# and an agent binary built for the router, and a copy of it in a folder named by the version
# for releases (see scripts/package-lib.sh). install.sh checks every file against the package's
# manifest.md5 with the router's md5sum.
#
#   softcenter/package.sh --bin PATH [--out DIR]     prints the path of OUT/tarnledger.tar.gz
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
PACKAGE_USAGE="$0 --bin PATH [--out DIR]"
source "$here/../scripts/package-lib.sh"
module=tarnledger
package_start "$module" "$@"
src=$here/$module

put install.sh "$src/install.sh" 0755
put install_checks.sh "$src/install_checks.sh" 0644
put uninstall.sh "$src/uninstall.sh" 0755
put .valid "$src/.valid" 0644
put bin/tarn-ledger "$bin" 0755
put scripts/${module}_config.sh "$src/scripts/${module}_config.sh" 0755
put scripts/${module}_service.sh "$src/scripts/${module}_service.sh" 0644
put init.d/S99${module}.sh "$src/init.d/S99${module}.sh" 0755
put webs/Module_${module}.asp "$src/webs/Module_${module}.asp" 0644
put res/icon-${module}.png "$src/res/icon-${module}.png" 0644
put res/${module}.js "$src/res/${module}.js" 0644
put res/${module}_softcenter.js "$src/res/${module}_softcenter.js" 0644
put res/${module}.css "$src/res/${module}.css" 0644
package_finish "$module.tar.gz"
