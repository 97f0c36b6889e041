#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# labgrid, pytest and pytest-xdist are for the tests of the labgrid
# integration (integrations/labgrid/).
# Idempotent: installed packages are skipped, and the package index is
# refreshed at most once, only when something is missing.
#
# Optional groups, named as arguments, add packages on top of the base list:
#   browser  headless Chromium for the browser test of the management page
#   bench    nginx and wrk, the reference server and load generator of the
#            HTTP benchmark
#   arm64    the AArch64 cross compiler, the AArch64 development packages the
#            gate links (the arm64 architecture is added to dpkg for them), and
#            qemu user emulation for the AArch64 unit tests. ISA-L's packages
#            are not co-installable across architectures: installing the arm64
#            ones would remove the amd64 ones the native build links. Its arm64
#            packages are therefore unpacked, not installed, into
#            $ISAL_ARM64_ROOT (default /opt/aarch64-isal), with the shared
#            library package's control files in DEBIAN/ so that dpkg-shlibdeps
#            can read its symbols.
#   deb      the Debian packaging tools (dpkg-shlibdeps, dpkg-gencontrol),
#            lintian and hardening-check (devscripts), for the binary packages
#   lab      the board lab (lab/README.md): mmdebstrap for the image, qemu for
#            the amd64 and arm64 machines, qemu-img for the overlays, mkfs.ext4
#            for the disks (and debugfs, which reads the image for the host
#            checks), arch-test with the AArch64 user-mode emulator and cpio
#            for building the arm64 image, and the AArch64 C cross compiler for
#            the lab's C firmware
# Example: bash scripts/deps.sh browser bench
set -euo pipefail

packages=(
  cmake
  ninja-build
  g++
  make
  dpkg-dev
  python3
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nlohmann-json3-dev
  libfmt-dev
  libssl-dev
  libarchive-dev
  libisal-dev
  libusb-1.0-0-dev
  libdw-dev
  pigz
  curl
  clang-19
  libclang-rt-19-dev
  clang-format-14
  python3-labgrid
  python3-pytest
  python3-pytest-xdist
)

# Architectures dpkg must know before the groups' packages can be found.
foreign_archs=()
isal_arm64_root=${ISAL_ARM64_ROOT:-/opt/aarch64-isal}
want_isal_arm64=false

for group in "$@"; do
  case "$group" in
    browser) packages+=(chromium) ;;
    bench) packages+=(nginx wrk) ;;
    arm64)
      foreign_archs+=(arm64)
      want_isal_arm64=true
      packages+=(
        g++-aarch64-linux-gnu
        libssl-dev:arm64
        libarchive-dev:arm64
        libfmt-dev:arm64
        libusb-1.0-0-dev:arm64
        libdw-dev:arm64
        libgtest-dev:arm64
        libgmock-dev:arm64
        qemu-user-static
      )
      ;;
    deb) packages+=(dpkg-dev lintian devscripts) ;;
    lab)
      packages+=(
        mmdebstrap
        qemu-system-x86
        qemu-system-arm
        qemu-utils
        e2fsprogs
        arch-test
        qemu-user-static
        binfmt-support
        cpio
        gcc-aarch64-linux-gnu
      )
      ;;
    *)
      echo "deps.sh: unknown group '$group' (known: browser, bench, arm64, deb, lab)" >&2
      exit 2
      ;;
  esac
done

# A name without ":arch" means the native build (or an "all" package). Once a
# foreign architecture is added, dpkg-query lists every architecture's copy of
# a name, so the architecture is matched explicitly.
native_arch=$(dpkg --print-architecture)
installed() {
  local name=$1 arch=$native_arch
  if [[ $name == *:* ]]; then
    arch=${name##*:}
  fi
  dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^install ok installed ($arch|all)\$"
}

missing=()
for p in "${packages[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
  fi
done

isal_lib=$isal_arm64_root/usr/lib/aarch64-linux-gnu/libisal.so.2
isal_missing=false
if $want_isal_arm64 && [[ ! -e $isal_lib || ! -e $isal_arm64_root/DEBIAN/shlibs ]]; then
  isal_missing=true
fi

if [[ ${#missing[@]} -eq 0 ]] && ! $isal_missing; then
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
else
  sudo=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
updated=false
for arch in "${foreign_archs[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "adding architecture: $arch" >&2
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  updated=true
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if $isal_missing; then
  echo "unpacking libisal2:arm64 and libisal-dev:arm64 into $isal_arm64_root" >&2
  $updated || "${sudo[@]}" apt-get update -qq
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # apt's download user must be able to write there.
  chmod 0777 "$work"
  (cd "$work" && apt-get download -qq libisal2:arm64 libisal-dev:arm64)
  "${sudo[@]}" rm -rf "$isal_arm64_root"
  "${sudo[@]}" mkdir -p "$isal_arm64_root"
  for deb in "$work"/*.deb; do
    "${sudo[@]}" dpkg-deb -x "$deb" "$isal_arm64_root"
  done
  "${sudo[@]}" dpkg-deb -e "$work"/libisal2_*_arm64.deb "$isal_arm64_root/DEBIAN"
  # The pkg-config file names /usr as its prefix; the unpacked tree is elsewhere.
  "${sudo[@]}" sed -i "s#^prefix=.*#prefix=$isal_arm64_root/usr#" \
    "$isal_arm64_root/usr/lib/aarch64-linux-gnu/pkgconfig/libisal.pc"
fi
