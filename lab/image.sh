#!/usr/bin/env bash
# Builds, or finds in the machine-wide cache, the lab's Debian 12 disk image
# for one architecture, and prints the directory that holds it:
#
#   bash lab/image.sh amd64|arm64 [--cached]
#
# With --cached nothing is built: the script prints the directory and exits 0
# when the image is in the cache, and exits 3 when it is not.
#
# The directory holds base.raw (an ext4 root file system, labelled labroot),
# vmlinuz and initrd.img (the image's own kernel and initramfs) and recipe.txt.
# Its name is keyed by the SHA-256 of the recipe: the architecture, the
# package list, the mmdebstrap options and hooks, the disk size, and the files
# under lab/image/. A change to any of them builds a new image and never reuses
# a stale one, while a change elsewhere in this script (or to the other
# architecture's recipe) keeps the cached image. The cache lives in LAB_CACHE
# (default /var/cache/vantic-gate-lab); builds of one architecture are
# serialised by a lock there, so two checkouts on one machine share one build.
set -euo pipefail

# mmdebstrap runs a foreign image's maintainer scripts under the user-mode
# emulator, which binfmt_misc must know; a machine without systemd-binfmt
# running (a container, CI) has it installed but not registered.
register_emulator() {
  local qemu_arch=$1 conf
  [[ $qemu_arch == arm64 ]] && qemu_arch=aarch64
  conf=/usr/lib/binfmt.d/qemu-$qemu_arch.conf
  if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
    echo "image.sh: mounting binfmt_misc on /proc/sys/fs/binfmt_misc" >&2
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if [[ ! -e /proc/sys/fs/binfmt_misc/qemu-$qemu_arch ]]; then
    echo "image.sh: registering $conf with binfmt_misc" >&2
    cat "$conf" >/proc/sys/fs/binfmt_misc/register
  fi
  arch-test "$1" >&2
}

# The body is one function, read whole before it runs, so that editing the
# script during a build cannot change the build.
main() {
local arch=${1:-amd64}
here=$(cd "$(dirname "$0")" && pwd)
cache=${LAB_CACHE:-/var/cache/vantic-gate-lab}
mirror=${LAB_MIRROR:-http://deb.debian.org/debian}
size=4G

# The smallest board: systemd as PID 1, the kernel and its modules, python3 for
# the scenarios and the package hooks, and the shared libraries the gate's
# and the host tool's packages depend on, so that `apt install` of them needs
# no network.
packages=(
  systemd systemd-sysv udev kmod dbus
  python3
  e2fsprogs procps iproute2 util-linux
  libc6 libgcc-s1 libstdc++6 libisal2 libfmt9 libssl3
  zlib1g liblzma5 libbz2-1.0 libzstd1 liblz4-1 libxml2 libacl1 libnettle8
  libusb-1.0-0 libarchive13 libdw1
)
case "$arch" in
  amd64) packages+=(linux-image-amd64) ;;
  # busybox-static for the initramfs that initrd.py builds (see below).
  arm64) packages+=(linux-image-arm64 busybox-static) ;;
  *)
    echo "image.sh: unknown architecture '$arch' (known: amd64, arm64)" >&2
    exit 64
    ;;
esac

hooks=(
  # Every kernel and udev package would build the initramfs again (twice in a
  # row here, each the slowest step of the build); it is built once, at the end.
  --essential-hook='chroot "$1" dpkg-divert --quiet --local --rename --add /usr/sbin/update-initramfs'
  --essential-hook='printf "#!/bin/sh\nexit 0\n" > "$1/usr/sbin/update-initramfs" && chmod 755 "$1/usr/sbin/update-initramfs"'
  # The root file system is the first virtio disk; no swap, no network.
  --customize-hook='echo "LABEL=labroot / ext4 defaults,errors=remount-ro 0 1" > "$1/etc/fstab"'
  --customize-hook='echo labboard > "$1/etc/hostname"'
  --customize-hook='printf "127.0.0.1 localhost\n127.0.1.1 labboard\n" > "$1/etc/hosts"'
  --customize-hook="copy-in $here/image/lab-boot /usr/local/sbin"
  --customize-hook="copy-in $here/image/lab-runner.service /etc/systemd/system"
  --customize-hook='chroot "$1" systemctl enable lab-runner.service'
  # Nothing logs in on the console, and timers that would wake up mid-scenario
  # are off.
  --customize-hook='chroot "$1" systemctl mask serial-getty@ttyS0.service serial-getty@ttyAMA0.service getty@tty1.service apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer systemd-timesyncd.service'
  # The journal survives the power-cut scenarios' resets.
  --customize-hook='mkdir -p "$1/var/log/journal"'
  --customize-hook='rm -f "$1/etc/machine-id" && touch "$1/etc/machine-id"'
  --customize-hook='rm "$1/usr/sbin/update-initramfs" && chroot "$1" dpkg-divert --quiet --local --rename --remove /usr/sbin/update-initramfs'
)
if [[ $arch == amd64 ]]; then
  hooks+=(--customize-hook='chroot "$1" update-initramfs -c -k all')
fi
options=(--variant=minbase --architectures="$arch")

recipe() {
  printf 'arch %s\nsize %s\n' "$arch" "$size"
  printf 'package %s\n' "${packages[@]}"
  printf 'option %s\n' "${options[@]}" "${hooks[@]//$here/lab}"
  local extra=()
  [[ $arch == amd64 ]] || extra=("$here/initrd.py")
  for f in "$here"/image/* "${extra[@]}"; do
    printf 'file %s %s\n' "${f##*/}" "$(sha256sum <"$f" | cut -d' ' -f1)"
  done
}
key=$(recipe | sha256sum | cut -c1-16)
dir=$cache/$arch-$key

if [[ -e $dir/base.raw ]]; then
  echo "$dir"
  exit 0
fi
if [[ ${2:-} == --cached ]]; then
  exit 3
fi

mkdir -p "$cache"
exec 9>"$cache/.lock-$arch"
flock 9
if [[ -e $dir/base.raw ]]; then
  echo "$dir"
  exit 0
fi

start=$(date +%s)
work=$(mktemp -d "$cache/.build-$arch.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
echo "image.sh: building the $arch image in $dir (a few minutes, once per machine)" >&2

if [[ $arch != "$(dpkg --print-architecture)" ]] && ! arch-test "$arch" >/dev/null 2>&1; then
  register_emulator "$arch"
fi

mmdebstrap "${options[@]}" --include="$(
  IFS=,
  echo "${packages[*]}"
)" "${hooks[@]}" bookworm "$root" "$mirror" >&2

# The /vmlinuz links exist only where kernel-img.conf asks for them.
cp -L "$root/vmlinuz" "$work/vmlinuz" 2>/dev/null || cp "$root"/boot/vmlinuz-* "$work/vmlinuz"
if [[ $arch == amd64 ]]; then
  cp -L "$root/initrd.img" "$work/initrd.img" 2>/dev/null || cp "$root"/boot/initrd.img-* "$work/initrd.img"
else
  # Debian's initramfs would be built under the emulator, the slowest step of
  # all; this one is made natively from the image's busybox and modules.
  python3 "$here/initrd.py" "$root" "$work/initrd.img"
fi
# The image is sparse; its size leaves room for the data directory's budgets.
mkfs.ext4 -q -L labroot -d "$root" "$work/base.raw" "$size" >&2
rm -rf "$root"
recipe >"$work/recipe.txt"
chmod 0644 "$work"/*
chmod 0755 "$work"
mv "$work" "$dir"
trap - EXIT
echo "image.sh: $arch image built in $(($(date +%s) - start)) s" >&2
echo "$dir"
}

main "$@"
exit $?
