#!/usr/bin/env bash
# The virtual router's initramfs: Debian's BusyBox and its C library, the few kernel modules the qemu
# `virt` machine needs, name resolution that never leaves the machine, the CA bundle, and /init.
#
#   initramfs.sh OUT.cpio.gz CA_PEM
#
# /init mounts /proc, /sys, /dev, /tmp and the cgroup2 hierarchy, loads the modules, sets up
# eth0 (10.0.2.15/24, no default route: only the relayed address 10.0.2.100 answers), mounts the
# virtio disk on /jffs and each 9p share at the host path it came from (vr.share=TAG:PATH on the
# kernel command line), runs the script vr.run=PATH, prints VR-EXIT=STATUS and powers off.
# CA_PEM becomes /etc/ssl/certs/ca-certificates.crt, the first bundle the agent looks for.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
CACHE=$(realpath -m "${VROUTER_CACHE:-/var/cache/tarn-ledger-vrouter}")
OUT=$(realpath -m "${1:?usage: initramfs.sh OUT.cpio.gz CA_PEM}")
CA=$(realpath "${2:?usage: initramfs.sh OUT.cpio.gz CA_PEM}")
KVER=$(ls "$CACHE/kernel/lib/modules")
ROOT=$(mktemp -d); trap 'rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT"/{bin,sbin,usr/bin,usr/sbin,etc/ssl/certs,proc,sys,tmp,jffs,lib/modules,lib/arm-linux-gnueabihf,root}
install -m 755 "$CACHE/userland/bin/busybox" "$ROOT/bin/busybox"
for l in ld-linux-armhf.so.3 libc.so.6 libresolv.so.2; do
    cp "$CACHE/userland/lib/arm-linux-gnueabihf/$l" "$ROOT/lib/arm-linux-gnueabihf/"
done
ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$ROOT/lib/ld-linux-armhf.so.3"
ln -s busybox "$ROOT/bin/sh"
install -m 644 "$CA" "$ROOT/etc/ssl/certs/ca-certificates.crt"

# Modules and what they depend on (from each module's .modinfo), dependencies first.
python3 - "$CACHE/kernel/lib/modules/$KVER" "$ROOT/lib/modules" <<'PY'
import os, shutil, sys
moddir, dest = sys.argv[1:3]
wanted = "virtio_mmio virtio_blk virtio_net virtio_rng 9pnet_virtio 9p ext4 crc32c_generic".split()
norm = lambda n: n.replace("-", "_")
index = {norm(f[:-3]): os.path.join(d, f)
         for d, _, files in os.walk(os.path.join(moddir, "kernel")) for f in files if f.endswith(".ko")}
builtin = {norm(os.path.basename(l.strip())[:-3]) for l in open(os.path.join(moddir, "modules.builtin"))}
order = []
def visit(name):
    name = norm(name)
    if name in order or name in builtin:
        return
    info = open(index[name], "rb").read().split(b"\0")
    for dep in next((s[8:].decode().split(",") for s in info if s.startswith(b"depends=")), []):
        if dep:
            visit(dep)
    order.append(name)
for w in wanted:
    visit(w)
for name in order:
    shutil.copy(index[name], os.path.join(dest, name + ".ko"))
open(os.path.join(dest, "order"), "w").write("\n".join(order) + "\n")
PY

printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' > "$ROOT/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$ROOT/etc/group"
# Names resolve only here; the resolver asks nobody (nothing listens on the guest's port 53).
printf '127.0.0.1 localhost\n10.0.2.100 ledger-proxy.test\n' > "$ROOT/etc/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$ROOT/etc/resolv.conf"
echo vrouter > "$ROOT/etc/hostname"

cat > "$ROOT/init" <<'S'
#!/bin/busybox sh
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/root
mount -t proc proc /proc; mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev; mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t cgroup2 none /sys/fs/cgroup && echo +memory > /sys/fs/cgroup/cgroup.subtree_control
hostname -F /etc/hostname
for m in $(cat /lib/modules/order); do insmod /lib/modules/$m.ko || echo "VR-WARN insmod $m failed"; done
ip link set lo up
ip addr add 10.0.2.15/24 dev eth0 && ip link set eth0 up
if [ -b /dev/vda ]; then mount -t ext4 -o noatime /dev/vda /jffs || echo "VR-WARN /jffs not mounted"; fi
for arg in $(cat /proc/cmdline); do
    case $arg in
        vr.share=*) s=${arg#vr.share=}; mkdir -p "${s#*:}"
            mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 "${s%%:*}" "${s#*:}" ||
                echo "VR-WARN share ${s#*:} not mounted" ;;
        vr.run=*) run=${arg#vr.run=} ;;
    esac
done
echo "VR-READY uptime=$(cut -d' ' -f1 /proc/uptime) $(uname -r)"
cd /root
sh "$run"; rc=$?
echo "VR-EXIT=$rc uptime=$(cut -d' ' -f1 /proc/uptime)"
# The part may have left only a router's applets on PATH.
bb=/bin/busybox
$bb kill -TERM -1 2> /dev/null; $bb sleep 1; $bb sync
$bb umount /jffs 2> /dev/null; $bb umount -a -t 9p 2> /dev/null
$bb poweroff -f
S
chmod 755 "$ROOT/init"
python3 "$HERE/mkcpio.py" "$ROOT" "$OUT"
