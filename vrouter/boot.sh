#!/usr/bin/env bash
# Boots the virtual router once: qemu-system-arm, machine `virt`, one Cortex-A15, 256 MB, the
# Debian armhf kernel and the initramfs of initramfs.sh; runs SCRIPT in the guest and powers off.
# The console goes to standard output. Non-interactive.
#
#   boot.sh [options] INITRAMFS SCRIPT
#     -S DIR[:ro]  share DIR with the guest at the same path (9p; :ro read-only); repeatable,
#                  a parent before the shares inside it
#     -d IMG       IMG (raw ext4, made when missing) is /dev/vda, mounted on /jffs
#     -f G:H       the guest's 10.0.2.100:G is the host's 127.0.0.1:H (through relay.py, one
#                  process per connection); repeatable. The guest reaches nothing else: slirp
#                  runs restricted and the guest has no default route.
#     -M SOCK      QMP monitor on the unix socket SOCK (cuts.py cuts the power through it)
#     -t SECS      give up after SECS (default 900)
# Env: VROUTER_KERNEL_ARGS (appended to the kernel command line, e.g. ignore_loglevel), VROUTER_MEM_MB.
# Exit status: SCRIPT's in the guest; 124 timed out; 125 the guest stopped without one.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
CACHE=$(realpath -m "${VROUTER_CACHE:-/var/cache/tarn-ledger-vrouter}")
DISK= MON= TMO=900 SHARES=() FWDS=()
while getopts "S:d:f:M:t:" o; do
    case $o in
        S) SHARES+=("$OPTARG") ;; d) DISK=$(realpath -m "$OPTARG") ;; f) FWDS+=("$OPTARG") ;;
        M) MON=$(realpath -m "$OPTARG") ;; t) TMO=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
INITRD=$(realpath "${1:?usage: boot.sh [options] INITRAMFS SCRIPT}")
SCRIPT=$(realpath -m "${2:?usage: boot.sh [options] INITRAMFS SCRIPT}")
KVER=$(ls "$CACHE/kernel/lib/modules")

# qemu splits -netdev on commas: the relay's path must have none.
NET="user,id=n0,restrict=on"
for f in "${FWDS[@]}"; do NET+=",guestfwd=tcp:10.0.2.100:${f%%:*}-cmd:/usr/bin/python3 $HERE/relay.py ${f##*:}"; done
# panic=-1 with -no-reboot: a crashed guest ends qemu at once.
APPEND="console=ttyAMA0 rdinit=/init loglevel=4 panic=-1 vr.run=$SCRIPT ${VROUTER_KERNEL_ARGS:-}"
ARGS=(-M virt,highmem=off -cpu cortex-a15 -smp 1 -m "${VROUTER_MEM_MB:-256}" -display none
      -serial stdio -monitor none -no-reboot -kernel "$CACHE/kernel/boot/vmlinuz-$KVER" -initrd "$INITRD"
      -netdev "$NET" -device virtio-net-device,netdev=n0 -device virtio-rng-device)
i=0
for s in "${SHARES[@]}"; do
    dir=$(realpath "${s%:ro}") ro=
    [ "$s" = "${s%:ro}" ] || ro=,readonly=on
    ARGS+=(-fsdev "local,id=fs$i,path=$dir,security_model=none$ro" -device "virtio-9p-device,fsdev=fs$i,mount_tag=vr$i")
    APPEND+=" vr.share=vr$i:$dir"
    i=$((i + 1))
done
if [ -n "$DISK" ]; then
    # Inode tables and journal written now: no lazy initialisation writing in the guest's background.
    [ -e "$DISK" ] || { truncate -s 64M "$DISK" && mkfs.ext4 -q -F -L jffs -E lazy_itable_init=0,lazy_journal_init=0 "$DISK"; }
    ARGS+=(-drive "if=none,id=d0,file=$DISK,format=raw,cache=writeback" -device virtio-blk-device,drive=d0)
fi
[ -z "$MON" ] || { rm -f "$MON"; ARGS+=(-qmp "unix:$MON,server=on,wait=off"); }

LOG=$(mktemp); trap 'rm -f "$LOG"' EXIT
set +e
timeout -k 5 "$TMO" qemu-system-arm "${ARGS[@]}" -append "$APPEND" < /dev/null 2>&1 | tee "$LOG"
qrc=${PIPESTATUS[0]}
set -e
[ "$qrc" != 124 ] && [ "$qrc" != 137 ] || exit 124
rc=$(tr -d '\r' < "$LOG" | sed -n 's/^VR-EXIT=\([0-9]*\).*/\1/p' | tail -1)
exit "${rc:-125}"
