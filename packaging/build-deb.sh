#!/usr/bin/env bash
# Builds the binary package vantic-gate_{version}_{arch}.deb from a configured
# and built CMake tree (build-release for amd64, build-arm64 for arm64).
#
#   bash packaging/build-deb.sh ARCH BUILD_DIR OUT_DIR
#
# The version is the CMake project version with the Debian revision
# DEB_REVISION (default 1). Depends comes from dpkg-shlibdeps, the control file
# from dpkg-gencontrol, and the archive from dpkg-deb with root as the owner of
# every file, so no fakeroot is needed. Prints the path of the package.
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 ARCH BUILD_DIR OUT_DIR" >&2
  exit 64
fi
arch=$1
build_dir=$(realpath "$2")
out_dir=$3
src=$(realpath "$(dirname "$0")/..")
pkg=vantic-gate
maintainer=${DEB_MAINTAINER:-vantic_gate maintainers <maintainers@vantic-gate.example>}

case "$arch" in
  amd64) triplet=x86_64-linux-gnu ;;
  arm64) triplet=aarch64-linux-gnu ;;
  *)
    echo "build-deb.sh: unknown architecture '$arch' (known: amd64, arm64)" >&2
    exit 64
    ;;
esac

upstream=$(sed -n 's/^project(vantic_gate VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
if [[ -z "$upstream" ]]; then
  echo "build-deb.sh: no project version in CMakeLists.txt" >&2
  exit 1
fi
version=$upstream-${DEB_REVISION:-1}

exe=$build_dir/vantic_gate
if [[ ! -x "$exe" ]]; then
  echo "build-deb.sh: $exe is not built" >&2
  exit 1
fi
# A build of the other architecture in the same directory would package fine
# and fail on the board.
case "$(readelf -h "$exe" | sed -n 's/^ *Machine: *//p')" in
  *X86-64*) built=amd64 ;;
  AArch64) built=arm64 ;;
  *) built=unknown ;;
esac
if [[ "$built" != "$arch" ]]; then
  echo "build-deb.sh: $exe is built for $built, not $arch" >&2
  exit 1
fi

# The changelog date is the commit's, so the same commit gives the same package.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}
date=$(date -u -R -d "@$SOURCE_DATE_EPOCH")

umask 022
work=$build_dir/deb
rm -rf "$work"
debian=$work/debian
root=$debian/$pkg
mkdir -p "$root/DEBIAN"

# Staged by the install rule, which drops the build tree's run path, then
# stripped as Debian's helpers strip executables.
cmake --install "$build_dir" --prefix "$root/usr" >/dev/null
for exe_name in vantic_gate vantic_gate_host vantic_gate_usbfn; do
  "$triplet-strip" --remove-section=.comment --remove-section=.note "$root/usr/bin/$exe_name"
done

install -d "$root/lib/systemd/system"
sed 's#@BINDIR@#/usr/bin#' "$src/packaging/vantic_gate.service" \
  >"$root/lib/systemd/system/vantic_gate.service"
# Installed, not enabled: a board integrator enables it where the board has
# no USB function of its own.
sed 's#@BINDIR@#/usr/bin#' "$src/packaging/vantic-gate-usb.service" \
  >"$root/lib/systemd/system/vantic-gate-usb.service"

doc=$root/usr/share/doc/$pkg
install -d "$doc/examples" "$root/usr/share/man/man8" "$root/usr/share/man/man1"
install -m 0644 "$src/packaging/debian/copyright" "$doc/copyright"
install -m 0644 "$src/packaging/debian/vantic-gate.json" "$src/packaging/debian/vantic-gate.json.md" \
  "$doc/examples/"
sed -e "s#@VERSION@#$version#" -e "s#@UPSTREAM@#$upstream#" -e "s#@MAINTAINER@#$maintainer#" \
  -e "s#@DATE@#$date#" "$src/packaging/debian/changelog.in" >"$debian/changelog"
gzip -9n <"$debian/changelog" >"$doc/changelog.Debian.gz"
install -D -m 0644 "$src/packaging/debian/lintian-overrides" "$root/usr/share/lintian/overrides/$pkg"
sed "s#@UPSTREAM@#$upstream#" "$src/packaging/debian/vantic_gate.8" |
  gzip -9n >"$root/usr/share/man/man8/vantic_gate.8.gz"
sed "s#@UPSTREAM@#$upstream#" "$src/packaging/debian/vantic_gate_usbfn.8" |
  gzip -9n >"$root/usr/share/man/man8/vantic_gate_usbfn.8.gz"
sed "s#@UPSTREAM@#$upstream#" "$src/packaging/debian/vantic_gate_host.1" |
  gzip -9n >"$root/usr/share/man/man1/vantic_gate_host.1.gz"

# The gate takes libarchive, libcrypto and libstdc++ from their static archives
# (GATE_STATIC_LIBS). Static-Built-Using names the source packages they came
# from, so that a fix in one of them shows which packages need a rebuild, and
# the copyright notices of the packages that hold them go into the package's
# documentation beside its own (copyright.libarchive and so on).
static_parts=()
if grep -qx 'GATE_STATIC_LIBS:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  static_parts=(
    "libarchive=$(sed -n 's/^GATE_LIBARCHIVE_STATIC:FILEPATH=//p' "$build_dir/CMakeCache.txt")"
    "libcrypto=$(sed -n 's/^GATE_LIBCRYPTO_STATIC:FILEPATH=//p' "$build_dir/CMakeCache.txt")"
    "libstdc++=$("$triplet-g++" -print-file-name=libstdc++.a)"
  )
fi
static_built_using=()
for part in "${static_parts[@]}"; do
  name=${part%%=*}
  archive=${part#*=}
  owner=$(dpkg-query -S "$(realpath "$archive")" | sed -n '1s/: .*//p')
  [[ -n "$owner" ]] || { echo "build-deb.sh: no package owns $archive" >&2; exit 1; }
  static_built_using+=("$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")")
  install -m 0644 "/usr/share/doc/${owner%%:*}/copyright" "$doc/copyright.$name"
done
static_built_using_field=$(IFS=,; sed 's/,/, /g' <<<"${static_built_using[*]}")

for script in postinst prerm postrm; do
  install -m 0755 "$src/packaging/debian/$script" "$root/DEBIAN/$script"
done

(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"

sed "s#@MAINTAINER@#$maintainer#" "$src/packaging/debian/control" >"$debian/control"

# dpkg-shlibdeps reads debian/control and the library packages' symbols from
# the working directory; DEB_HOST_ARCH selects the arm64 libraries and objdump.
# ISA-L's arm64 library is not installed (see scripts/deps.sh): its unpacked
# tree carries the symbols file instead.
shlibdeps_extra=()
if [[ "$arch" == arm64 ]]; then
  shlibdeps_extra=("-S${ISAL_ARM64_ROOT:-/opt/aarch64-isal}")
fi
(
  cd "$work"
  export DEB_HOST_ARCH=$arch
  dpkg-shlibdeps "${shlibdeps_extra[@]}" -Tdebian/$pkg.substvars "debian/$pkg/usr/bin/vantic_gate" \
    "debian/$pkg/usr/bin/vantic_gate_host" "debian/$pkg/usr/bin/vantic_gate_usbfn"
  gencontrol_extra=()
  if [[ -n "$static_built_using_field" ]]; then
    gencontrol_extra=("-DStatic-Built-Using=$static_built_using_field")
  fi
  dpkg-gencontrol -p$pkg -Pdebian/$pkg -Tdebian/$pkg.substvars "${gencontrol_extra[@]}"
)

mkdir -p "$out_dir"
deb=$out_dir/${pkg}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
