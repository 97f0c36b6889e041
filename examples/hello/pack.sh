#!/usr/bin/env bash
# Packs the hello firmware into a package the gate accepts: a tar archive with
# the entry executable at its root, under the board's entry name, and the hooks
# in scripts/custom_scripts.py.
#
#   bash examples/hello/pack.sh [OUT] [ENTRY]
#
# OUT defaults to hello.tar; ENTRY to vantic-device-vela4, the entry name of
# the rid-av1 and vela4 boards (and of the `make run` gate). Keem Bay boards
# take vantic-device-kb. With HELLO_END=crash the firmware ends by SIGSEGV
# after its ticks. Prints the package's path and SHA-256.
set -euo pipefail

out=${1:-hello.tar}
entry=${2:-vantic-device-vela4}
here=$(cd "$(dirname "$0")" && pwd)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -m 0755 "$here/firmware.sh" "$stage/$entry"
case ${HELLO_END:-done} in
  done) ;;
  crash) sed -i 's/^end=done$/end=crash/' "$stage/$entry" ;;
  *) echo "pack.sh: HELLO_END is done or crash, not '$HELLO_END'" >&2; exit 64 ;;
esac
install -d "$stage/scripts"
install -m 0644 "$here/scripts/custom_scripts.py" "$stage/scripts/custom_scripts.py"

mkdir -p "$(dirname "$out")"
# Fixed owners, order and times: the same sources give the same checksum.
tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name --mtime=@0 -cf "$out" "$entry" scripts
echo "$out $(sha256sum "$out" | cut -d' ' -f1)"
