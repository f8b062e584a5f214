#!/usr/bin/env bash
# Whole-process benchmarks of kvtstore publish, each side by side with a
# baseline of shell tools doing the same reading, hashing, compressing and
# writing on the same data in the same run. Prints a Markdown table; the
# figures are recorded in bench/PUBLISH.md.
#
#   bash bench/publish.sh [before=/path/to/old/kvtstore]
#
# Figures: (1) 100,000 files of 4 KiB (half text-like, half random) to a
# fresh store, (2) the same release published again, unchanged, (3) one
# large random file (1 GiB: the 4 GiB of the original report took minutes
# per run with the old publisher; the cost is linear in the size). Unlike
# bench/run.sh, publishing here runs without eatmydata: how often the
# publisher flushes to disk is part of what is measured, and the baselines
# flush too.
#
#   BENCH_RUNS=3                  timed runs per command (medians reported)
#   BENCH_PUBLISH_FILES=100000    files of figures 1 and 2 (the entry among them)
#   BENCH_PUBLISH_LARGE_MIB=1024  size of the file of figure 3
#   BENCH_BIN_DIR=DIR             kvtstore from DIR instead of building
#   before=PATH                   also time an older kvtstore, once per figure
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source bench/make_data.sh

runs=${BENCH_RUNS:-3}
nfiles=${BENCH_PUBLISH_FILES:-100000}
large_mib=${BENCH_PUBLISH_LARGE_MIB:-1024}
component=player-windows-amd64
before=
for arg in "$@"; do
  case "$arg" in
    before=*) before=${arg#before=} ;;
    *) echo "usage: $0 [before=KVTSTORE]" >&2; exit 2 ;;
  esac
done

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-publish-bench.XXXXXX)
cleanup() { [ "${BENCH_KEEP:-0}" = 1 ] && echo "work folder kept: $work" || rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { printf '== %s (%ds)\n' "$*" $(($(date +%s) - started)) >&2; }
for tool in hyperfine jq eatmydata; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done

if [ -n "${BENCH_BIN_DIR:-}" ]; then
  bin=$BENCH_BIN_DIR
else
  say "building the release preset"
  cmake --preset release >/dev/null
  cmake --build --preset release -j 2 --target kvtstore >&2
  bin=$src/build-release/bin
fi
kvtstore=$bin/kvtstore
keys=$work/keys
eatmydata "$kvtstore" demo-keys "$keys" >/dev/null

# --- data --------------------------------------------------------------------

say "making $nfiles files of 4 KiB"
many=$work/many
make_entry "$many"
left=$((nfiles - 1))
k=0
while [ "$left" -gt 0 ]; do
  n=$((left < 1000 ? left : 1000))
  if [ $((k % 2)) -eq 0 ]; then stream=compressible_stream; else stream=random_stream; fi
  cut_files "$stream" "$n" 4096 "$many/data/$(printf %03d "$k")" f_
  left=$((left - n))
  k=$((k + 1))
done
many_bytes=$(du -sb "$many" | cut -f1)

say "making one random file of $large_mib MiB"
large=$work/large
make_entry "$large"
mkdir -p "$large/data"
random_stream $((large_mib << 20)) >"$large/data/huge.pak"
sync

# --- measuring ---------------------------------------------------------------

# publish_cmd KVTSTORE STORE DIR: the command that publishes DIR as STORE's
# next release.
publish_cmd() { echo "$1 publish -store $2 -keys $keys $component=$3 -entry bin/player.exe"; }
# fresh STORE: an empty store, ready for its first release (not timed).
fresh() { echo "rm -rf $1 && eatmydata $kvtstore init -store $1 -keys $keys >/dev/null && sync"; }
# Hashing and compressing spread over the cores, file by file, like the
# publisher: xargs hands batches of files to one process per core.
cores=$(nproc)
par="xargs -0 -P $cores -n 1000"

# run NAME RUNS NAME PREPARE COMMAND ...: one hyperfine run of the commands.
run() {
  local name=$1 n=$2
  shift 2
  local args=()
  while [ $# -gt 0 ]; do
    args+=(--prepare "$2" -n "$1" "$3")
    shift 3
  done
  hyperfine --style basic --runs "$n" --export-json "$work/$name.json" "${args[@]}" >&2
}
median() { jq -r --arg n "$2" '.results[] | select(.command == $n) | .median' "$work/$1.json"; }
spread() {
  jq -r --arg n "$2" '.results[] | select(.command == $n) | "\(.min * 100 | round / 100)–\(.max * 100 | round / 100)"' \
    "$work/$1.json"
}
secs() { awk -v s="$1" 'BEGIN {if (s < 1) printf "%.0f ms", s * 1000; else printf "%.2f s", s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
mib() { awk -v b="$1" 'BEGIN {printf "%.0f MiB", b / 1048576}'; }
rows=()
# row FIGURE NAME BASELINE_TEXT: a table row from the figure's JSON.
row() {
  local fig=$1 label=$2 base=$3 b=
  [ -n "$before" ] && b="$(secs "$(median "$fig" before)")"
  local a m
  a=$(median "$fig" kvtstore)
  m=$(median "$fig" baseline)
  rows+=("| $label | ${b:-—} | $(secs "$a") ($(spread "$fig" kvtstore)) | $(secs "$m") — $base | $(ratio "$a" "$m")× |")
}

store=$work/store
copy=$work/copy

say "1. $nfiles files to a fresh store"
set1=(kvtstore "$(fresh "$store")" "$(publish_cmd "$kvtstore" "$store" "$many")"
  baseline "rm -rf $copy && sync"
  "find $many -type f -print0 | $par sha256sum >/dev/null && cp -r $many $copy && find $copy -type f -print0 | $par gzip -6 && sync")
run fresh-many "$runs" "${set1[@]}"
[ -n "$before" ] && run fresh-many-before 1 before "$(fresh "$store")" "$(publish_cmd "$before" "$store" "$many")"

say "2. the same release again, unchanged"
# The store holds the release from figure 1's last run.
run again-many "$runs" kvtstore true "$(publish_cmd "$kvtstore" "$store" "$many")" \
  baseline true "find $many -type f -print0 | $par sha256sum >/dev/null"
[ -n "$before" ] && run again-many-before 1 before true "$(publish_cmd "$before" "$store" "$many")"

say "3. one random file of $large_mib MiB"
run fresh-large "$runs" kvtstore "$(fresh "$store")" "$(publish_cmd "$kvtstore" "$store" "$large")" \
  baseline "rm -rf $copy && sync" "sha256sum $large/data/huge.pak >/dev/null && cp -r $large $copy && sync"
[ -n "$before" ] && run fresh-large-before 1 before "$(fresh "$store")" "$(publish_cmd "$before" "$store" "$large")"

# The before runs live in JSON files of their own; row reads one file.
if [ -n "$before" ]; then
  for f in fresh-many again-many fresh-large; do
    jq -s '{results: (.[0].results + .[1].results)}' "$work/$f.json" "$work/$f-before.json" >"$work/$f.m"
    mv "$work/$f.m" "$work/$f.json"
  done
fi
row fresh-many "Fresh store, $nfiles files of 4 KiB ($(mib "$many_bytes"))" \
  "sha256sum, cp -r, gzip -6 per file ($cores processes), sync"
row again-many "Unchanged release again, $nfiles files" "sha256sum of every file ($cores processes)"
row fresh-large "Fresh store, one random file of $large_mib MiB" "sha256sum, cp, sync"

echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') in $(($(date +%s) - started)) s on $(nproc) cores;" \
  "load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
echo "| Figure | Before (1 run) | kvtstore publish | Baseline | Ratio |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
