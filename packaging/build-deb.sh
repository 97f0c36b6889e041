#!/usr/bin/env bash
# Builds the binary packages of one architecture from a configured and built
# CMake tree (build-release for amd64, build-arm64 for arm64):
#
#   vantic-gate_{version}_{arch}.deb       the daemon for the board: its
#                                          executable, systemd unit, manual
#                                          page and example configuration
#   vantic-gate-host_{version}_{arch}.deb  the host tool alone, with its
#                                          manual page; no service
#   python3-vantic-gate-labgrid_{version}_all.deb
#                                          the labgrid integration and its
#                                          pytest plugin (pure Python)
#
#   bash packaging/build-deb.sh ARCH BUILD_DIR OUT_DIR
#
# The version is the CMake project version with the Debian revision
# DEB_REVISION (default 1). Depends comes from dpkg-shlibdeps, the control files
# from dpkg-gencontrol, and the archives from dpkg-deb with root as the owner of
# every file, so no fakeroot is needed. Prints the path of each package, one a
# line, the daemon's first.
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 ARCH BUILD_DIR OUT_DIR" >&2
  exit 64
fi
arch=$1
build_dir=$(realpath "$2")
out_dir=$3
src=$(realpath "$(dirname "$0")/..")
maintainer=${DEB_MAINTAINER:-vantic_gate maintainers <maintainers@vantic-gate.example>}

# What each package holds. A program, unit or manual page joins the list of
# the package it belongs to; programs are installed by `cmake --install` under
# the CMake component of the same name as the package.
gate_pkg=vantic-gate
gate_programs=(vantic_gate vantic_gate_usbfn)
gate_units=(vantic_gate.service vantic-gate-usb.service)
gate_manuals=(vantic_gate.8 vantic_gate_usbfn.8)
gate_scripts=(postinst prerm postrm)

host_pkg=vantic-gate-host
host_programs=(vantic_gate_host)
host_units=()
host_manuals=(vantic_gate_host.1)
host_scripts=()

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

for program in "${gate_programs[@]}" "${host_programs[@]}"; do
  exe=$build_dir/$program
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
done

# Every compilation unit of the project's own sources carries the hardening
# code generation flags (GATE_DEBIAN_HARDENING), read from the debug
# information of the unstripped build. The libraries linked in statically keep
# Debian's own flags; Debian 12's C start files carry no control-flow marking,
# so the executables' ELF notes cannot show it and the compilation units do.
case "$arch" in
  amd64) control_flow=-fcf-protection ;;
  arm64) control_flow=-mbranch-protection=standard ;;
esac
for program in "${gate_programs[@]}" "${host_programs[@]}"; do
  units=$(readelf --debug-dump=info "$build_dir/$program" 2>/dev/null |
    awk '/DW_AT_producer/ { producer = $0 }
         /DW_AT_name/ && producer != "" { if ($0 ~ /src\//) print $NF " " producer; producer = "" }')
  if [[ -z "$units" ]]; then
    echo "build-deb.sh: $program has no debug information to check its flags in" >&2
    exit 1
  fi
  for flag in -fstack-protector-strong -fstack-clash-protection "$control_flow"; do
    lacking=$(grep -v -- " $flag" <<<"$units" | awk '{print $1}' || true)
    if [[ -n "$lacking" ]]; then
      echo "build-deb.sh: $program: compiled without $flag:" $lacking >&2
      exit 1
    fi
  done
done

# The changelog date is the commit's, so the same commit gives the same package.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}
date=$(date -u -R -d "@$SOURCE_DATE_EPOCH")

umask 022
work=$build_dir/deb
rm -rf "$work"
debian=$work/debian
mkdir -p "$debian"
sed -e "s#@VERSION@#$version#" -e "s#@UPSTREAM@#$upstream#" -e "s#@MAINTAINER@#$maintainer#" \
  -e "s#@DATE@#$date#" "$src/packaging/debian/changelog.in" >"$debian/changelog"
sed "s#@MAINTAINER@#$maintainer#" "$src/packaging/debian/control" >"$debian/control"

# The files every package has: its copyright, changelog and lintian overrides.
stage_common() {
  local pkg=$1 root=$debian/$1
  local doc=$root/usr/share/doc/$pkg
  install -d "$root/DEBIAN" "$doc"
  install -m 0644 "$src/packaging/debian/copyright" "$doc/copyright"
  gzip -9n <"$debian/changelog" >"$doc/changelog.Debian.gz"
  install -D -m 0644 "$src/packaging/debian/$pkg.lintian-overrides" \
    "$root/usr/share/lintian/overrides/$pkg"
}

# The listed programs (staged by the install rule, which drops the build tree's
# run path, then stripped as Debian's helpers strip executables), units,
# manual pages and maintainer scripts.
stage_listed() {
  local pkg=$1 root=$debian/$1 kind=$2
  local -n programs=${kind}_programs units=${kind}_units manuals=${kind}_manuals \
    scripts=${kind}_scripts
  cmake --install "$build_dir" --prefix "$root/usr" --component "$pkg" >/dev/null
  for program in "${programs[@]}"; do
    [[ -x "$root/usr/bin/$program" ]] || {
      echo "build-deb.sh: the install rule did not stage $program in $pkg" >&2
      exit 1
    }
    "$triplet-strip" --remove-section=.comment --remove-section=.note "$root/usr/bin/$program"
  done
  for unit in ${units[@]+"${units[@]}"}; do
    install -d "$root/lib/systemd/system"
    sed 's#@BINDIR@#/usr/bin#' "$src/packaging/$unit" >"$root/lib/systemd/system/$unit"
  done
  for manual in "${manuals[@]}"; do
    local section=${manual##*.}
    install -d "$root/usr/share/man/man$section"
    sed "s#@UPSTREAM@#$upstream#" "$src/packaging/debian/$manual" |
      gzip -9n >"$root/usr/share/man/man$section/$manual.gz"
  done
  for script in ${scripts[@]+"${scripts[@]}"}; do
    install -m 0755 "$src/packaging/debian/$script" "$root/DEBIAN/$script"
  done
}

stage_common "$gate_pkg"
stage_listed "$gate_pkg" gate
stage_common "$host_pkg"
stage_listed "$host_pkg" host

gate_doc=$debian/$gate_pkg/usr/share/doc/$gate_pkg
install -d "$gate_doc/examples"
install -m 0644 "$src/packaging/debian/vantic-gate.json" "$src/packaging/debian/vantic-gate.json.md" \
  "$gate_doc/examples/"

# The gate takes libarchive, libcrypto and libstdc++ from their static archives
# (GATE_STATIC_LIBS). Static-Built-Using names the source packages they came
# from, so that a fix in one of them shows which packages need a rebuild, and
# the copyright notices of the packages that hold them go into the package's
# documentation beside its own (copyright.libarchive and so on). The host tool
# links its libraries shared.
static_parts=()
if grep -qx 'GATE_STATIC_LIBS:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  static_parts=(
    "libarchive=$(sed -n 's/^GATE_LIBARCHIVE_STATIC:FILEPATH=//p' "$build_dir/CMakeCache.txt")"
    "libcrypto=$(sed -n 's/^GATE_LIBCRYPTO_STATIC:FILEPATH=//p' "$build_dir/CMakeCache.txt")"
    "libstdc++=$("$triplet-g++" -print-file-name=libstdc++.a)"
  )
fi
static_built_using=()
for part in ${static_parts[@]+"${static_parts[@]}"}; do
  name=${part%%=*}
  archive=${part#*=}
  owner=$(dpkg-query -S "$(realpath "$archive")" | sed -n '1s/: .*//p')
  [[ -n "$owner" ]] || { echo "build-deb.sh: no package owns $archive" >&2; exit 1; }
  static_built_using+=("$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")")
  install -m 0644 "/usr/share/doc/${owner%%:*}/copyright" "$gate_doc/copyright.$name"
done
static_built_using_field=$(IFS=,; sed 's/,/, /g' <<<"${static_built_using[*]+${static_built_using[*]}}")

# dpkg-shlibdeps reads debian/control and the library packages' symbols from
# the working directory; DEB_HOST_ARCH selects the arm64 libraries and objdump.
# ISA-L's arm64 library is not installed (see scripts/deps.sh): its unpacked
# tree carries the symbols file instead.
shlibdeps_extra=()
if [[ "$arch" == arm64 ]]; then
  shlibdeps_extra=("-S${ISAL_ARM64_ROOT:-/opt/aarch64-isal}")
fi

# Control file and archive of one package; prints the archive's path.
build_package() {
  local pkg=$1 kind=$2
  local -n programs=${kind}_programs
  local root=$debian/$pkg
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/md5sums"
  local binaries=()
  for program in "${programs[@]}"; do binaries+=("debian/$pkg/usr/bin/$program"); done
  (
    cd "$work"
    export DEB_HOST_ARCH=$arch
    dpkg-shlibdeps ${shlibdeps_extra[@]+"${shlibdeps_extra[@]}"} -Tdebian/$pkg.substvars \
      "${binaries[@]}"
    gencontrol_extra=()
    if [[ "$pkg" == "$gate_pkg" && -n "$static_built_using_field" ]]; then
      gencontrol_extra=("-DStatic-Built-Using=$static_built_using_field")
    fi
    dpkg-gencontrol -p"$pkg" -Pdebian/"$pkg" -Tdebian/"$pkg".substvars \
      ${gencontrol_extra[@]+"${gencontrol_extra[@]}"}
  )
  mkdir -p "$out_dir"
  local deb=$out_dir/${pkg}_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb"
}

build_package "$gate_pkg" gate
build_package "$host_pkg" host

# The labgrid integration: the Python package under dist-packages, and a
# dist-info directory whose entry_points.txt names the pytest plugin, which is
# how pytest finds plugins of installed distributions. Its Python files are
# byte-compiled on the machine that installs it, if at all; none is shipped.
lg_pkg=python3-vantic-gate-labgrid
lg_root=$debian/$lg_pkg
lg_site=$lg_root/usr/lib/python3/dist-packages
stage_common "$lg_pkg"
install -d "$lg_site/vantic_gate_labgrid" "$lg_site/vantic_gate_labgrid-$upstream.dist-info" \
  "$lg_root/usr/share/doc/$lg_pkg/examples"
install -m 0644 "$src"/integrations/labgrid/vantic_gate_labgrid/{__init__,pytest_plugin}.py \
  "$lg_site/vantic_gate_labgrid/"
lg_info=$lg_site/vantic_gate_labgrid-$upstream.dist-info
printf 'Metadata-Version: 2.1\nName: vantic_gate_labgrid\nVersion: %s\nSummary: %s\n' \
  "$upstream" "labgrid resource, driver, strategy and pytest plugin for vantic_gate boards" \
  >"$lg_info/METADATA"
sed -n '/^\[project.entry-points.pytest11\]/,/^$/p' "$src/integrations/labgrid/pyproject.toml" |
  sed -e '1s/.*/[pytest11]/' -e 's/ *= *"\(.*\)"$/ = \1/' -e '/^$/d' >"$lg_info/entry_points.txt"
grep -qx 'vantic_gate_labgrid = vantic_gate_labgrid.pytest_plugin' "$lg_info/entry_points.txt" || {
  echo "build-deb.sh: no pytest11 entry point in integrations/labgrid/pyproject.toml" >&2
  exit 1
}
echo debian >"$lg_info/INSTALLER"
chmod 0644 "$lg_info"/*
install -m 0644 "$src"/examples/labgrid/{env.yaml,pytest.ini,test_firmware.py} \
  "$lg_root/usr/share/doc/$lg_pkg/examples/"
(cd "$lg_root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$lg_root/DEBIAN/md5sums"
chmod 0644 "$lg_root/DEBIAN/md5sums"
(cd "$work" && DEB_HOST_ARCH=$arch dpkg-gencontrol -p"$lg_pkg" -Pdebian/"$lg_pkg" \
  -Vhost:Version="$version")
mkdir -p "$out_dir"
lg_deb=$out_dir/${lg_pkg}_${version}_all.deb
dpkg-deb --root-owner-group -Zxz --build "$lg_root" "$lg_deb" >/dev/null
echo "$lg_deb"
