#!/usr/bin/env bash
# The main job on a demo store: set up, build, publish the demo player into a
# signed store with fresh keys, then let the bootstrapper install and launch
# it. Run it again to see an up-to-date install start at once.
set -euo pipefail
cd "$(dirname "$0")/.."

demo="$PWD/demo"
kvtstore="$PWD/build/bin/kvtstore"
mkdir -p "$demo"

# One run at a time: a second run waits here until the first has finished,
# so that two never build into one build folder or publish into one store at
# once. The lock goes with the process, however it ends; the programs this
# script starts do not inherit it (9>&-), so none that outlives the script
# can hold it.
exec 9>"$demo/.lock"
if ! flock -n 9; then
  echo "== another scripts/demo.sh is running; waiting for it to finish"
  flock 9
fi

bash scripts/setup.sh 9>&-
cmake --preset dev >/dev/null 9>&-
cmake --build --preset dev --target bootstrap kvtstore kvt_fixture_player 9>&-

# publish writes the timestamp last, so a store without one is unfinished: a
# run stopped between init and publish, or during either. It is made again
# from scratch, keys and all, and so is the install folder, which would
# trust the keys of the store it came from.
if [ ! -f "$demo/store/timestamp.kvtm" ]; then
  if [ -e "$demo/store" ]; then
    echo "== $demo/store was left unfinished by an earlier run; making it again"
  fi
  echo "== publishing a demo store in $demo/store (fresh keys in $demo/keys)"
  rm -rf "$demo/keys" "$demo/store" "$demo/release" "$demo/install"
  "$kvtstore" demo-keys "$demo/keys" 9>&-
  "$kvtstore" init -store "$demo/store" -keys "$demo/keys" 9>&-
  mkdir -p "$demo/release/bin" "$demo/release/content"
  cp build/bin/player "$demo/release/bin/player.exe"
  printf 'Welcome to the demo engine.\n' > "$demo/release/content/readme.txt"
  head -c 300000 /dev/urandom > "$demo/release/content/assets.pak"
  "$kvtstore" publish -store "$demo/store" -keys "$demo/keys" -build-id demo-1 \
    player-windows-amd64="$demo/release" -entry bin/player.exe 9>&-
fi

echo "== bootstrap run (install folder $demo/install)"
set +e
build/bin/bootstrap -dir "$demo/install" -store "$demo/store" -anchor "$demo/store/root/1.kvtm" \
  -wait-exit run -- -sleep 1s 9>&-
code=$?
set -e
echo "== the player ended with exit code $code; its log:"
cat "$demo/install/logs/player.log"
echo "== status file:"
build/bin/bootstrap -dir "$demo/install" status 9>&-
exit "$code"
