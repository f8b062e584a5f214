#!/usr/bin/env bash
# The main job on a demo store: set up, build, publish the demo player into a
# signed store with fresh keys, then let the bootstrapper install and launch
# it. Run it again to see an up-to-date install start at once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target bootstrap kvtstore kvt_fixture_player

demo="$PWD/demo"
kvtstore="$PWD/build/bin/kvtstore"
mkdir -p "$demo"

if [ ! -f "$demo/store/root/1.kvtm" ]; then
  echo "== publishing a demo store in $demo/store (fresh keys in $demo/keys)"
  rm -rf "$demo/keys" "$demo/store"
  "$kvtstore" demo-keys "$demo/keys"
  "$kvtstore" init -store "$demo/store" -keys "$demo/keys"
  mkdir -p "$demo/release/bin" "$demo/release/content"
  cp build/bin/player "$demo/release/bin/player.exe"
  printf 'Welcome to the demo engine.\n' > "$demo/release/content/readme.txt"
  head -c 300000 /dev/urandom > "$demo/release/content/assets.pak"
  "$kvtstore" publish -store "$demo/store" -keys "$demo/keys" -build-id demo-1 \
    player-windows-amd64="$demo/release" -entry bin/player.exe
fi

echo "== bootstrap run (install folder $demo/install)"
set +e
build/bin/bootstrap -dir "$demo/install" -store "$demo/store" -anchor "$demo/store/root/1.kvtm" \
  -wait-exit run -- -sleep 1s
code=$?
set -e
echo "== the player ended with exit code $code; its log:"
cat "$demo/install/logs/player.log"
echo "== status file:"
build/bin/bootstrap -dir "$demo/install" status
exit "$code"
