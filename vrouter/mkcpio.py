#!/usr/bin/env python3
"""mkcpio.py ROOTDIR OUT.cpio.gz - writes ROOTDIR as a gzip'd newc initramfs.

Every entry is owned by root, dated 0 and sorted, so the same tree gives the same bytes. Adds
the character device /dev/console (5,1), which the kernel opens for /init's standard streams
before anything can mount devtmpfs. No cpio tool and no root-owned files on the host needed.
"""
import gzip
import os
import stat
import sys


def header(ino, mode, nlink, size, name, rdev=(0, 0)):
    fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    h = b"070701" + b"".join(b"%08X" % f for f in fields) + name + b"\0"
    return h + b"\0" * (-len(h) % 4)


def entry(ino, root, rel):
    p = os.path.join(root, rel)
    st = os.lstat(p)
    mode, name = stat.S_IMODE(st.st_mode), rel.encode()
    if stat.S_ISDIR(st.st_mode):
        return header(ino, stat.S_IFDIR | mode, 2, 0, name)
    if stat.S_ISLNK(st.st_mode):
        data, kind = os.readlink(p).encode(), stat.S_IFLNK | 0o777
    elif stat.S_ISREG(st.st_mode):
        with open(p, "rb") as f:
            data, kind = f.read(), stat.S_IFREG | mode
    else:
        sys.exit(f"mkcpio: unsupported file type: {rel}")
    return header(ino, kind, 1, len(data), name) + data + b"\0" * (-len(data) % 4)


def main(root, out):
    names = sorted(os.path.relpath(os.path.join(d, n), root)
                   for d, dirs, files in os.walk(root) for n in dirs + files)
    with gzip.GzipFile(out, "wb", compresslevel=6, mtime=0) as f:
        ino = 1
        if "dev" not in names:
            f.write(header(ino, stat.S_IFDIR | 0o755, 2, 0, b"dev"))
            ino += 1
        f.write(header(ino, stat.S_IFCHR | 0o600, 1, 0, b"dev/console", (5, 1)))
        for rel in names:
            ino += 1
            f.write(entry(ino, root, rel))
        f.write(header(0, 0, 1, 0, b"TRAILER!!!"))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
