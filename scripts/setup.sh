#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and demonstrates with.
# Safe to run again: apt-get skips what is already there, and the package lists
# are refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgcrypt20-dev zlib1g-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nginx-light curl ca-certificates
  clang-19 libclang-rt-19-dev clang-tidy-19  # clang-tidy: scripts/lint.sh
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  libz-mingw-w64-dev wine wine64
  hyperfine time jq openssl eatmydata  # bench/run.sh: timings, memory, baselines
  python3 python3-jsonschema  # checks status files against docs/status.schema.json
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
