#!/usr/bin/env python3
"""Builds a small initramfs for a foreign-architecture image without running anything of
that architecture: busybox and the kernel modules that reach a virtio root disk, taken
from the image's own tree, with an /init that loads them, mounts the root named by
root= and hands over to its /sbin/init.

    python3 lab/initrd.py ROOT OUT

ROOT is the image's root directory (it holds bin/busybox from busybox-static and
lib/modules/<version>); OUT becomes a gzip-compressed newc cpio archive."""

import gzip
import io
import lzma
import os
import stat
import sys

# What the root and payload disks, and the file system on them, need.
WANTED = ["virtio_pci", "virtio_mmio", "virtio_blk", "ext4", "crc32c_generic"]

INIT = """#!/bin/busybox sh
b=/bin/busybox
$b mkdir -p /proc /sys /dev /root
$b mount -t proc proc /proc
$b mount -t sysfs sysfs /sys
$b mount -t devtmpfs devtmpfs /dev
for m in $($b cat /modules.list); do $b insmod /lib/modules/$m || echo "initrd: insmod $m failed"; done
root=/dev/vda
for a in $($b cat /proc/cmdline); do
  case "$a" in root=*) root=${a#root=} ;; esac
done
i=0
while [ ! -b "$root" ] && [ $i -lt 300 ]; do $b sleep 0.1; i=$((i + 1)); done
$b mount -o rw "$root" /root || { echo "initrd: cannot mount $root"; exec $b sh; }
$b umount /proc /sys
$b mount --move /dev /root/dev
exec $b switch_root /root /sbin/init
"""


def closure(moddir):
    deps = {}
    with open(os.path.join(moddir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {}
    for path in deps:
        base = os.path.basename(path).split(".ko")[0].replace("-", "_")
        by_name[base] = path
    order = []

    def add(path):
        if path in order:
            return
        for d in deps[path]:
            add(d)
        order.append(path)

    for name in WANTED:
        if name in by_name:
            add(by_name[name])
    return order


def entry(out, name, mode, data=b"", ino=[1]):
    ino[0] += 1
    head = "070701" + "".join(
        "%08X" % v
        for v in (ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0)
    )
    out.write(head.encode() + name.encode() + b"\0")
    out.write(b"\0" * (-(110 + len(name) + 1) % 4))
    out.write(data)
    out.write(b"\0" * (-len(data) % 4))


def main():
    root, out_path = sys.argv[1], sys.argv[2]
    kvers = sorted(os.listdir(os.path.join(root, "lib", "modules")))
    moddir = os.path.join(root, "lib", "modules", kvers[-1])
    mods = closure(moddir)
    buf = io.BytesIO()
    for d in ["bin", "dev", "proc", "sys", "root", "lib", "lib/modules"]:
        entry(buf, d, stat.S_IFDIR | 0o755)
    with open(os.path.join(root, "bin", "busybox"), "rb") as f:
        entry(buf, "bin/busybox", stat.S_IFREG | 0o755, f.read())
    entry(buf, "init", stat.S_IFREG | 0o755, INIT.encode())
    names = []
    for path in mods:
        with open(os.path.join(moddir, path), "rb") as f:
            data = f.read()
        name = os.path.basename(path)
        if name.endswith(".xz"):
            data, name = lzma.decompress(data), name[:-3]
        entry(buf, "lib/modules/" + name, stat.S_IFREG | 0o644, data)
        names.append(name)
    entry(buf, "modules.list", stat.S_IFREG | 0o644, ("\n".join(names) + "\n").encode())
    entry(buf, "TRAILER!!!", 0)
    with open(out_path, "wb") as f:
        f.write(gzip.compress(buf.getvalue(), 6))
    print("initrd: %s with %s" % (out_path, " ".join(names) or "no modules"), file=sys.stderr)


if __name__ == "__main__":
    main()
