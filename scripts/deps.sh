#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Idempotent: installed packages are skipped, and the package index is
# refreshed at most once, only when something is missing.
#
# Optional groups, named as arguments, add packages on top of the base list:
#   browser  headless Chromium for the browser test of the management page
#   bench    nginx and wrk, the reference server and load generator of the
#            HTTP benchmark
# Example: bash scripts/deps.sh browser bench
set -euo pipefail

packages=(
  cmake
  ninja-build
  g++
  make
  python3
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nlohmann-json3-dev
  libfmt-dev
  libssl-dev
  libarchive-dev
  libisal-dev
  pigz
  curl
  clang-19
  libclang-rt-19-dev
  clang-format-14
)

for group in "$@"; do
  case "$group" in
    browser) packages+=(chromium) ;;
    bench) packages+=(nginx wrk) ;;
    *)
      echo "deps.sh: unknown group '$group' (known: browser, bench)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
else
  sudo=(sudo)
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
