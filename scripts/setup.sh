#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and demonstrates with,
# then builds the static libraries the Windows build needs that Debian does not
# package for mingw-w64 (scripts/build-mingw-lib.sh, once per machine).
# Safe to run again: apt-get skips what is already there, the package lists
# are refreshed only when something is missing, and a library already built at
# its pinned version is not built again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgcrypt20-dev libsodium-dev libzstd-dev zlib1g-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nginx-light curl ca-certificates
  radosgw ceph-mon ceph-osd ceph-common  # scripts/s3-server.sh: the bucket the push tests upload to
  clang-19 libclang-rt-19-dev clang-tidy-19  # clang-tidy: scripts/lint.sh
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  libz-mingw-w64-dev wine wine64
  dpkg-dev autoconf automake libtool  # scripts/build-mingw-lib.sh: Debian sources
  hyperfine time jq openssl eatmydata  # bench/run.sh: timings, memory, baselines
  python3 python3-jsonschema  # checks status files against docs/status.schema.json
  osslsigncode  # kvtstore publish -sign-windows, and its tests
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for lib in libsodium zstd; do
  bash "$(dirname "$0")/build-mingw-lib.sh" "$lib"
done
