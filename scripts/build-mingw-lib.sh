#!/usr/bin/env bash
# Builds a static library for the Windows cross build from Debian's own
# source package, for libraries Debian does not package for mingw-w64:
#   build-mingw-lib.sh NAME
# Installs into $KVT_MINGW_PREFIX (default /opt/kvt-mingw, which the mingw
# toolchain file searches) and leaves a stamp naming the exact Debian source
# version, so a second run with the same pinned version does nothing. Each
# library is one recipe below: the source package, its pinned version and
# how to build it.
#
# The source comes through apt with a private source list, package lists and
# cache in a temporary folder, so the machine's apt sources, lists and locks
# are never touched (not even when this is killed half-way) and the download
# is still checked against Debian's signed indexes.
set -euo pipefail

name=${1:?usage: build-mingw-lib.sh NAME}
prefix=${KVT_MINGW_PREFIX:-/opt/kvt-mingw}
triple=x86_64-w64-mingw32
# The toolchain file compiles with the posix thread model; libraries use the
# same compiler so that nothing mixes runtimes.
cc=$triple-gcc-posix

# --- recipes ---------------------------------------------------------------
# Each sets source (Debian source package), version (exact Debian version,
# bumped by hand after checking the library's changes) and defines build,
# which runs inside the unpacked source tree and installs into $prefix ($sudo
# where that needs root).
case $name in
  libsodium)
    source=libsodium
    version=1.0.18-1+deb12u1
    build() {
      # The Debian source has no configure script; autogen.sh would otherwise
      # fetch newer config.guess/config.sub from the network.
      DO_NOT_UPDATE_CONFIG_SCRIPTS=1 ./autogen.sh
      ./configure --host=$triple CC="$cc" --prefix="$prefix" --disable-shared --enable-static
      make -j"$(nproc)"
      $sudo make install
    }
    ;;
  zstd)
    source=libzstd
    version=1.5.4+dfsg2-5
    build() {
      # Only the static library. Multithreaded like Debian's own (zstd's
      # workers use Windows threads there), so that the library offers the
      # same settings on both systems.
      make -C lib -j"$(nproc)" libzstd.a CC="$cc" AR=$triple-ar \
        CPPFLAGS="-DZSTD_MULTITHREAD" CFLAGS="-O2"
      $sudo mkdir -p "$prefix/include" "$prefix/lib"
      $sudo install -m 644 lib/zstd.h lib/zdict.h lib/zstd_errors.h "$prefix/include/"
      $sudo install -m 644 lib/libzstd.a "$prefix/lib/"
    }
    ;;
  *)
    echo "build-mingw-lib: no recipe for '$name'" >&2
    exit 2
    ;;
esac
# ---------------------------------------------------------------------------

stamp=$prefix/stamps/$name
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$source $version" ]; then
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# deb-src twins of the machine's own Debian entries (deb822 and one-line
# formats), so the same mirrors and signing keys are used.
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*\<deb\>.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -nE 's/^deb(\s)/deb-src\1/p' "$f" >"$apt_dir/parts/$(basename "$f").list"
done
shopt -u nullglob
apt_opts=(
  -o Dir::Etc::SourceList=/dev/null
  -o Dir::Etc::SourceParts="$apt_dir/parts"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  # The temporary folder is private to this user, where apt's unprivileged
  # download user could not write.
  -o APT::Sandbox::User="$(id -un)"
)

started=$(date +%s)
echo "build-mingw-lib: $name $version for $triple into $prefix"
apt-get "${apt_opts[@]}" -qq update
(cd "$work" && apt-get "${apt_opts[@]}" -qq source "$source=$version" >/dev/null)

tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$source-*" | head -n1)
[ -n "$tree" ] || { echo "build-mingw-lib: $source $version did not unpack" >&2; exit 1; }
$sudo mkdir -p "$prefix/stamps"
# The tools' chatter (obsolete-macro warnings and the like) goes to a log that
# is shown only when the build fails.
# (Not run as an if condition: that would switch off set -e inside.)
set +e
(set -e; cd "$tree"; build) >"$work/build.log" 2>&1
status=$?
set -e
if [ $status -ne 0 ]; then
  tail -n 40 "$work/build.log" >&2
  echo "build-mingw-lib: building $name failed" >&2
  exit 1
fi
echo "$source $version" | $sudo tee "$stamp" >/dev/null
echo "build-mingw-lib: $name done in $(($(date +%s) - started)) s"
