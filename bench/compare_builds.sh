#!/usr/bin/env bash
# What each change bought: several builds of the bootstrapper measured side
# by side on one data set, in one hyperfine run per figure.
#
#   bash bench/compare_builds.sh before=/path/to/bootstrap after=build-release/bin/bootstrap
#
# Figures: fresh install from a folder store, fresh install over HTTP
# (nginx on 127.0.0.1), verify, and the update after 1% of the files
# changed. Smaller data than run.sh by default (BENCH_MIXED_MIB=256,
# BENCH_MIXED_FILES=500, BENCH_RUNS=3); kvtstore comes from BENCH_BIN_DIR or
# build-release/bin. Prints a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source bench/make_data.sh
source scripts/nginx.sh

[ $# -ge 1 ] || { echo "usage: $0 NAME=BOOTSTRAP ..." >&2; exit 2; }
runs=${BENCH_RUNS:-3}
mib=${BENCH_MIXED_MIB:-256}
files=${BENCH_MIXED_FILES:-500}
kvtstore=${BENCH_BIN_DIR:-$src/build-release/bin}/kvtstore

work=$(mktemp -d /tmp/kvt-compare.XXXXXX)
chmod 755 "$work" # nginx workers run as another user
cleanup() {
  stop_nginx
  [ "${BENCH_KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

names=()
programs=()
for arg in "$@"; do
  names+=("${arg%%=*}")
  programs+=("${arg#*=}")
done

keys=$work/keys
eatmydata "$kvtstore" demo-keys "$keys" >/dev/null
publish() {
  [ -f "$1/root/1.kvtm" ] || eatmydata "$kvtstore" init -store "$1" -keys "$keys" >/dev/null
  eatmydata "$kvtstore" publish -store "$1" -keys "$keys" -build-id "$3" \
    player-windows-amd64="$2" -entry bin/player.exe >/dev/null
}

echo "== making and publishing ${mib} MiB in ${files} files" >&2
make_mixed_release "$work/v1" "$mib" "$files"
store=$work/store
publish "$store" "$work/v1" b1
start_nginx "$store" "$work/nginx"

# figure TITLE PREPARE COMMAND: COMMAND uses {bs} for the program; both use
# {i} for the build's own install folder and {t} for its saved copy.
declare -A result
figure() {
  local title=$1 prep=$2 cmd=$3 args=() k p c
  for k in "${!names[@]}"; do
    p=${prep//\{i\}/$work/i-$k}
    p=${p//\{t\}/$work/t-$k}
    c=${cmd//\{i\}/$work/i-$k}
    c=${c//\{bs\}/${programs[$k]}}
    args+=(--prepare "$p" -n "${names[$k]}" "$c")
  done
  hyperfine --style basic --runs "$runs" --export-json "$work/f.json" "${args[@]}" >&2
  for k in "${!names[@]}"; do
    result[$title,$k]=$(jq -r --arg n "${names[$k]}" \
      '.results[] | select(.command == $n) | .median * 1000 | round / 1000' "$work/f.json")
  done
  titles+=("$title")
}
titles=()
anchor="-anchor $store/root/1.kvtm"
figure "fresh install, folder store" "rm -rf {i}; sync" "{bs} -dir {i} -store $store $anchor update"
figure "fresh install, HTTP" "rm -rf {i}; sync" "{bs} -dir {i} -store $url $anchor update"
figure "verify" "true" "{bs} -dir {i} -store $store $anchor verify >/dev/null"
for k in "${!names[@]}"; do cp -al "$work/i-$k" "$work/t-$k"; done
change_files "$work/v1" "$work/v2" 1 >/dev/null
publish "$store" "$work/v2" b2
figure "update after 1% changed" "rm -rf {i}; cp -al {t} {i}; sync" \
  "{bs} -dir {i} -store $store $anchor update"

printf '| Figure (median s, %s MiB, %s files) |' "$mib" "$files"
printf ' %s |' "${names[@]}"
echo
printf '|---|'
printf -- '---|%.0s' "${names[@]}"
echo
for t in "${titles[@]}"; do
  printf '| %s |' "$t"
  for k in "${!names[@]}"; do printf ' %s |' "${result[$t,$k]}"; done
  echo
done
