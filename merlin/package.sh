#!/usr/bin/env bash
# Builds the plain Merlin package tarnledger-merlin.tar.gz (no SoftCenter; installed over SSH with
# its install.sh) from the add-on sources and an agent binary built for the router, and a copy of
# it in a folder named by the version for releases (see scripts/package-lib.sh). The service, the
# page's script and the installer's checks are the SoftCenter add-on's (softcenter/tarnledger/):
# this package adds Merlin's side of them.
#
#   merlin/package.sh --bin PATH [--out DIR]     prints the path of OUT/tarnledger-merlin.tar.gz
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
PACKAGE_USAGE="$0 --bin PATH [--out DIR]"
source "$here/../scripts/package-lib.sh"
package_start tarnledger-merlin "$@"
src=$here/tarnledger
shared=$here/../softcenter/tarnledger

put install.sh "$src/install.sh" 0755
put install_checks.sh "$shared/install_checks.sh" 0644
put uninstall.sh "$src/uninstall.sh" 0755
put tarn-ledger "$bin" 0755
put tarnledger.sh "$src/tarnledger.sh" 0755
put tarnledger_service.sh "$shared/scripts/tarnledger_service.sh" 0644
put tarnledger.asp "$src/tarnledger.asp" 0644
put tarnledger.js "$shared/res/tarnledger.js" 0644
put tarnledger_merlin.js "$src/tarnledger_merlin.js" 0644
put tarnledger.css "$src/tarnledger.css" 0644
package_finish tarnledger-merlin.tar.gz
