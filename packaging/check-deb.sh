#!/usr/bin/env bash
# Checks built packages (vantic-gate, vantic-gate-host and
# python3-vantic-gate-labgrid) without installing
# them: the file list and owners, the control fields, the maintainer scripts,
# the unit, the example configuration, the hardening of every executable and
# lintian's verdict (no errors and no hardening tag; warnings are printed).
#
#   bash packaging/check-deb.sh PACKAGE.deb...
set -euo pipefail

src=$(realpath "$(dirname "$0")/..")
failures=0

fail() {
  echo "check-deb: $deb: $*" >&2
  failures=$((failures + 1))
}

# Every key the configuration loader knows, from its tables.
known_keys=$(sed -n 's/^ *{"\([A-Za-z]*\)", .*/\1/p' "$src/src/config.cc" | sort -u)

# The files of each package, with their modes. A program or unit joins the
# list of the package it belongs to.
want_vantic_gate='-rw-r--r-- ./lib/systemd/system/vantic_gate.service
-rw-r--r-- ./lib/systemd/system/vantic-gate-usb.service
-rw-r--r-- ./usr/share/doc/vantic-gate/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/vantic-gate/copyright
-rw-r--r-- ./usr/share/doc/vantic-gate/copyright.libarchive
-rw-r--r-- ./usr/share/doc/vantic-gate/copyright.libcrypto
-rw-r--r-- ./usr/share/doc/vantic-gate/copyright.libstdc++
-rw-r--r-- ./usr/share/doc/vantic-gate/examples/vantic-gate.json
-rw-r--r-- ./usr/share/doc/vantic-gate/examples/vantic-gate.json.md
-rw-r--r-- ./usr/share/lintian/overrides/vantic-gate
-rw-r--r-- ./usr/share/man/man8/vantic_gate.8.gz
-rw-r--r-- ./usr/share/man/man8/vantic_gate_usbfn.8.gz
-rwxr-xr-x ./usr/bin/vantic_gate
-rwxr-xr-x ./usr/bin/vantic_gate_usbfn'
want_vantic_gate_host='-rw-r--r-- ./usr/share/doc/vantic-gate-host/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/vantic-gate-host/copyright
-rw-r--r-- ./usr/share/lintian/overrides/vantic-gate-host
-rw-r--r-- ./usr/share/man/man1/vantic_gate_host.1.gz
-rwxr-xr-x ./usr/bin/vantic_gate_host'

# Libraries Depends must and must not name. The gate links libarchive,
# libcrypto and fmt in (libstdc++ too); the host tool links libstdc++,
# libcrypto (package checksums), libusb, libarchive and libisal (crash
# bundles), libdw (backtraces) shared, and fmt in.
depends_vantic_gate='libc6 libisal2'
not_depends_vantic_gate='libssl3 libarchive13 libfmt9 libstdc++6 libusb-1.0-0'
depends_vantic_gate_host='libc6 libstdc++6 libssl3 libusb-1.0-0 libarchive13 libdw1 libisal2'
not_depends_vantic_gate_host='libfmt9'
# The labgrid integration: Python files, the dist-info directory through which
# pytest finds the plugin, and the examples.
lg_site=./usr/lib/python3/dist-packages
lg_info=$lg_site/vantic_gate_labgrid-$(sed -n 's/^project(vantic_gate VERSION \([0-9][0-9.]*\).*/\1/p' \
  "$src/CMakeLists.txt").dist-info
want_python3_vantic_gate_labgrid="-rw-r--r-- ./usr/share/doc/python3-vantic-gate-labgrid/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/python3-vantic-gate-labgrid/copyright
-rw-r--r-- ./usr/share/doc/python3-vantic-gate-labgrid/examples/env.yaml
-rw-r--r-- ./usr/share/doc/python3-vantic-gate-labgrid/examples/pytest.ini
-rw-r--r-- ./usr/share/doc/python3-vantic-gate-labgrid/examples/test_firmware.py
-rw-r--r-- ./usr/share/lintian/overrides/python3-vantic-gate-labgrid
-rw-r--r-- $lg_site/vantic_gate_labgrid/__init__.py
-rw-r--r-- $lg_site/vantic_gate_labgrid/pytest_plugin.py
-rw-r--r-- $lg_info/INSTALLER
-rw-r--r-- $lg_info/METADATA
-rw-r--r-- $lg_info/entry_points.txt"
depends_python3_vantic_gate_labgrid='python3-labgrid python3-pytest vantic-gate-host'
not_depends_python3_vantic_gate_labgrid='libc6'

# The executable's machine, as dpkg names architectures.
machine_of() {
  case "$(readelf -h "$1" | sed -n 's/^ *Machine: *//p')" in
    *X86-64*) echo amd64 ;;
    AArch64) echo arm64 ;;
    *) echo unknown ;;
  esac
}

# Debian's hardening of one executable, read from the ELF file: PIE, full
# RELRO, the stack protector and fortified calls. hardening-check (devscripts)
# says the same and more; it runs too when it is installed. Control-flow
# protection cannot show in the ELF notes on Debian 12, whose C start files
# carry no marking; build-deb.sh checks the flag on every compilation unit of
# the project's own code instead.
check_hardening() {
  local exe=$1 rel=${1#"$tmp/root/"}
  readelf -h "$exe" | grep -q 'Type: *DYN' || fail "$rel is not a position independent executable"
  readelf -lW "$exe" | grep -q 'GNU_RELRO' || fail "$rel has no RELRO segment"
  readelf -dW "$exe" | grep -qE 'BIND_NOW|FLAGS.*NOW' || fail "$rel does not bind every symbol at start"
  local symbols
  symbols=$(readelf -sW --dyn-syms "$exe")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$rel has no stack protector"
  grep -qE '__[a-z_]+_chk(@|$| )' <<<"$symbols" || fail "$rel calls no fortified function"
  if command -v hardening-check >/dev/null; then
    hardening-check --quiet --nocfprotection "$exe" || fail "hardening-check finds $rel lacking"
  fi
}

for deb in "$@"; do
  failures_before=$failures
  name=$(basename "$deb")
  if [[ ! "$name" =~ ^(vantic-gate|vantic-gate-host|python3-vantic-gate-labgrid)_([^_]+)_(amd64|arm64|all)\.deb$ ]]; then
    fail "the file name is not {vantic-gate{,-host},python3-vantic-gate-labgrid}_{version}_{arch}.deb"
    continue
  fi
  pkg=${BASH_REMATCH[1]}
  version=${BASH_REMATCH[2]}
  arch=${BASH_REMATCH[3]}
  var=${pkg//-/_}
  upstream=$(sed -n 's/^project(vantic_gate VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")

  # Metadata.
  [[ "$(dpkg-deb -f "$deb" Package)" == "$pkg" ]] || fail "Package is not $pkg"
  [[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "Version differs from the file name"
  [[ "$version" == "$upstream"-* ]] || fail "Version $version is not the project version $upstream"
  [[ "$(dpkg-deb -f "$deb" Architecture)" == "$arch" ]] || fail "Architecture is not $arch"
  [[ -n "$(dpkg-deb -f "$deb" Installed-Size)" ]] || fail "no Installed-Size"
  [[ -n "$(dpkg-deb -f "$deb" Maintainer)" ]] || fail "no Maintainer"
  depends=$(dpkg-deb -f "$deb" Depends)
  depends_names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
  want_depends=depends_$var
  not_depends=not_depends_$var
  for lib in ${!want_depends}; do
    grep -qx "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
  done
  for lib in ${!not_depends}; do
    if grep -qx "$lib" <<<"$depends_names"; then fail "Depends names $lib: $depends"; fi
  done
  built_using=$(dpkg-deb -f "$deb" Static-Built-Using)
  if [[ "$pkg" == vantic-gate ]]; then
    for source in libarchive openssl; do
      [[ "$built_using" == *"$source (= "* ]] || fail "Static-Built-Using lacks $source: $built_using"
    done
  else
    [[ -z "$built_using" ]] || fail "Static-Built-Using names libraries the tool does not link"
  fi

  # Contents: exactly these files, owned by root, with these modes.
  listing=$(dpkg-deb -c "$deb")
  if grep -v ' root/root ' <<<"$listing" >/dev/null; then
    fail "files not owned by root: $(grep -v ' root/root ' <<<"$listing")"
  fi
  files=$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$listing" | sort)
  want_files=want_$var
  want=$(sort <<<"${!want_files}")
  if [[ "$files" != "$want" ]]; then
    fail "contents differ from the expected list:$(diff <(echo "$want") <(echo "$files") | sed 's/^/  /')"
  fi

  tmp=$(mktemp -d)
  dpkg-deb -x "$deb" "$tmp/root"
  dpkg-deb -e "$deb" "$tmp/DEBIAN"

  for exe in "$tmp"/root/usr/bin/*; do
    [[ -e "$exe" ]] || continue
    rel=${exe#"$tmp/root/"}
    machine=$(machine_of "$exe")
    [[ "$machine" == "$arch" ]] || fail "$rel is built for $machine"
    if readelf -d "$exe" | grep -qE 'RPATH|RUNPATH'; then
      fail "$rel carries a run path"
    fi
    check_hardening "$exe"
  done

  if [[ "$pkg" == vantic-gate ]]; then
    unit=$tmp/root/lib/systemd/system/vantic_gate.service
    grep -qx 'ExecStart=/usr/bin/vantic_gate' "$unit" || fail "the unit does not start /usr/bin/vantic_gate"
    grep -qx 'KillMode=process' "$unit" || fail "the unit stops more than the daemon (no KillMode=process)"
    ! grep -q '@' "$unit" || fail "the unit has an unfilled placeholder"
    usb_unit=$tmp/root/lib/systemd/system/vantic-gate-usb.service
    grep -qx 'ExecStart=/usr/bin/vantic_gate_usbfn $VANTIC_GATE_USB_OPTIONS' "$usb_unit" ||
      fail "the USB function unit does not start /usr/bin/vantic_gate_usbfn"
    grep -qx 'Before=vantic_gate.service' "$usb_unit" ||
      fail "the USB function unit is not ordered before the gate"
    if grep -q 'vantic-gate-usb' "$tmp/DEBIAN"/{postinst,prerm,postrm}; then
      fail "a maintainer script enables or starts the USB function unit"
    fi

    # Maintainer scripts: enable and restart through the Debian helpers, never a
    # bare systemctl start/stop/restart, and no stop on upgrade.
    for script in postinst prerm postrm; do
      [[ -x "$tmp/DEBIAN/$script" ]] || fail "no executable $script"
    done
    grep -q "deb-systemd-helper enable 'vantic_gate.service'" "$tmp/DEBIAN/postinst" ||
      fail "postinst does not enable the unit"
    grep -q 'deb-systemd-invoke "$action"' "$tmp/DEBIAN/postinst" ||
      fail "postinst does not (re)start the unit"
    if grep -hE 'systemctl .*(start|stop|restart)' "$tmp/DEBIAN"/{postinst,prerm,postrm}; then
      fail "a maintainer script drives the unit with systemctl"
    fi
    grep -q '"$1" = "remove"' "$tmp/DEBIAN/prerm" || fail "prerm stops the unit on more than removal"

    example=$tmp/root/usr/share/doc/vantic-gate/examples/vantic-gate.json
    if ! keys=$(python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
for k, v in doc.items():
    print(k)
    if isinstance(v, dict):
        print("\n".join(v))
' "$example"); then
      fail "the example configuration is not JSON"
    else
      unknown=$(comm -23 <(sort -u <<<"$keys" | grep -vx limits) <(echo "$known_keys"))
      [[ -z "$unknown" ]] || fail "the example configuration has keys the gate does not know: $unknown"
      notes=$tmp/root/usr/share/doc/vantic-gate/examples/vantic-gate.json.md
      for key in $known_keys; do
        grep -q "\`$key\`" "$notes" || fail "vantic-gate.json.md does not describe $key"
      done
    fi
  elif [[ "$pkg" == python3-vantic-gate-labgrid ]]; then
    [[ "$arch" == all ]] || fail "Architecture is not all"
    grep -qx 'vantic_gate_labgrid = vantic_gate_labgrid.pytest_plugin' \
      "$tmp/root/$lg_info/entry_points.txt" || fail "entry_points.txt names no pytest11 plugin"
    grep -qx '\[pytest11\]' "$tmp/root/$lg_info/entry_points.txt" ||
      fail "entry_points.txt has no [pytest11] section"
    for script in postinst prerm postrm preinst; do
      [[ ! -e "$tmp/DEBIAN/$script" ]] || fail "the labgrid package has a $script"
    done
  else
    # The host tool starts nothing: no unit, no maintainer script.
    for script in postinst prerm postrm preinst; do
      [[ ! -e "$tmp/DEBIAN/$script" ]] || fail "the host tool's package has a $script"
    done
  fi
  rm -rf "$tmp"

  # Lintian: errors and any hardening tag fail the check; warnings and notes
  # are shown.
  if ! verdict=$(lintian --fail-on error --display-level '>=info' "$deb"); then
    fail "lintian reports errors"
  fi
  [[ -z "$verdict" ]] || echo "$verdict"
  if grep -q 'hardening-' <<<"$verdict"; then
    fail "lintian finds an executable lacking hardening"
  fi

  if [[ $failures -eq $failures_before ]]; then
    echo "check-deb: $name: contents, metadata, hardening, maintainer scripts and lintian pass"
  fi
done

if [[ $failures -gt 0 ]]; then
  echo "check-deb: $failures problem(s)" >&2
  exit 1
fi
