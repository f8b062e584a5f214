#!/usr/bin/env bash
# What binary patches save on an update, side by side in one run: the same
# update (release 1 to release 2 of bench/make_patch_data.py's player: a
# 512 MiB archive with 2% of its blocks rewritten and a few inserted, a
# rebuilt executable, edited text files) from a store published with patches
# and from one published without, over HTTP from nginx on 127.0.0.1, and
# the bytes each transferred against the bytes that really changed. Then
# the patch library's own figures (bench/patch_bench: applying a patch to a
# 2 GiB file, its time and peak memory).
#
#   bash bench/patch_update.sh
#
# Knobs:
#   PATCH_RUNS=3          timed runs per command (medians are reported)
#   PATCH_MIB=512         size of the archive
#   PATCH_APPLY_MIB=2048  size of the file patch_bench applies a patch to (0: skip)
#   BENCH_BIN_DIR=DIR     programs (bootstrap, kvtstore, patch_bench); default
#                         build-release/bin, built when missing
#   BENCH_KEEP=1          keep the work folder
# The same update over a long line is measured by bench/latency.sh
# (LAT_PATCH=1), which owns the network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/nginx.sh

runs=${PATCH_RUNS:-3}
mib=${PATCH_MIB:-512}
apply_mib=${PATCH_APPLY_MIB:-2048}
component=player-windows-amd64

for tool in hyperfine jq nginx curl /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "patch bench: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
if [ -n "${BENCH_BIN_DIR:-}" ]; then
  bin=$BENCH_BIN_DIR
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target bootstrap kvtstore patch_bench >/dev/null
  bin=$src/build-release/bin
fi
bs=$bin/bootstrap
kvtstore=$bin/kvtstore

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-patch-bench.XXXXXX)
chmod 755 "$work" # nginx workers run as another user
cleanup() {
  stop_nginx
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { printf '== %s (%ds)\n' "$*" $(($(date +%s) - started)); }
maybe_eatmydata() { if command -v eatmydata >/dev/null; then eatmydata "$@"; else "$@"; fi; }

say "making two releases (a ${mib} MiB archive)"
changed=$(python3 bench/make_patch_data.py "$work/r1" "$work/r2" "$mib")
changed_total=$(jq .changed_total <<<"$changed")

# Two stores with the same first release; the second release goes into one
# with patches (the default) and into the other without.
keys=$work/keys
maybe_eatmydata "$kvtstore" demo-keys "$keys" >/dev/null
maybe_eatmydata "$kvtstore" init -store "$work/patched" -keys "$keys" >/dev/null
maybe_eatmydata "$kvtstore" publish -store "$work/patched" -keys "$keys" -build-id r1 \
  "$component=$work/r1" -entry bin/player.exe >/dev/null
cp -a "$work/patched" "$work/whole"
# The install of release 1 every timed update starts from: hard links, as
# the update never writes an installed file in place.
say "installing the first release"
maybe_eatmydata "$bs" -dir "$work/install-r1" -store "$work/whole" -anchor "$work/whole/root/1.kvtm" \
  -no-self-update update 2>/dev/null
say "publishing the second release with patches"
publish_start=$(date +%s.%N)
maybe_eatmydata "$kvtstore" publish -store "$work/patched" -keys "$keys" -build-id r2 \
  "$component=$work/r2" -entry bin/player.exe | tee "$work/publish.out" | grep patches
publish_s=$(awk -v a="$publish_start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
maybe_eatmydata "$kvtstore" publish -store "$work/whole" -keys "$keys" -build-id r2 -patch-from none \
  "$component=$work/r2" -entry bin/player.exe >/dev/null
archive_patch=$(find "$work/patched/patches" -type f -size +100k -printf '%s\n' | sort -n | tail -1)

prep="rm -rf $work/install; cp -al $work/install-r1 $work/install; sync"

rows=()
for kind in whole patched; do
  start_nginx "$work/$kind" "$work/nginx-$kind"
  cmd="$bs -dir $work/install -store $url/ -anchor $work/$kind/root/1.kvtm -no-self-update update"
  say "update from the store with ${kind} files"
  hyperfine --style basic --runs "$runs" --prepare "$prep" -n "$kind" "$cmd" \
    --export-json "$work/$kind.json" >/dev/null
  # One more run for the bytes and the peak memory.
  eval "$prep"
  ${PATCH_ENV:-} /usr/bin/time -f '%M' -o "$work/$kind.rss" $cmd 2>"$work/$kind.err" >/dev/null
  bytes=$(sed -n 's/^result //p' "$work/$kind.err" | jq .downloadedBytes)
  patched=$(sed -n 's/^result //p' "$work/$kind.err" | jq .patched)
  median=$(jq '.results[0].median' "$work/$kind.json")
  rows+=("$kind|$median|$bytes|$patched|$(cat "$work/$kind.rss")")
  stop_nginx
done

IFS='|' read -r _ whole_s whole_bytes _ whole_rss <<<"${rows[0]}"
IFS='|' read -r _ patched_s patched_bytes patched_files patched_rss <<<"${rows[1]}"
archive_bytes=$((mib << 20))
apply_line=""
if [ "$apply_mib" -gt 0 ]; then
  say "applying a patch to a ${apply_mib} MiB file (patch_bench)"
  mkdir -p "$work/apply"
  apply_line=$("$bin/patch_bench" "$work/apply" -size-mib 0 -apply-size-mib "$apply_mib" | grep -i apply | tail -1)
fi

{
  echo "### Binary patches: the update from release 1 to release 2"
  echo
  echo "Run $(date -u +%Y-%m-%dT%H:%MZ) on $(nproc) cores, load $load_start at the start; archive ${mib} MiB;"
  echo "release build; nginx on 127.0.0.1; medians of $runs runs."
  echo
  echo "| | whole changed files | patches | really changed |"
  echo "|---|---|---|---|"
  printf '| bytes transferred | %d | %d (%.2f%% of whole files) | %d |\n' "$whole_bytes" "$patched_bytes" \
    "$(awk -v a="$patched_bytes" -v b="$whole_bytes" 'BEGIN {print 100 * a / b}')" "$changed_total"
  printf '| update time over loopback | %.2f s | %.2f s (%.1f× faster) | |\n' "$whole_s" "$patched_s" \
    "$(awk -v a="$whole_s" -v b="$patched_s" 'BEGIN {print a / b}')"
  printf '| peak memory of the update | %d MiB | %d MiB | |\n' $((whole_rss / 1024)) $((patched_rss / 1024))
  echo
  printf 'Files as patches: %d. The archive'"'"'s patch: %d bytes, %.2f%% of its %d MiB.\n' "$patched_files" \
    "${archive_patch:-0}" "$(awk -v a="${archive_patch:-0}" -v b="$archive_bytes" 'BEGIN {print 100 * a / b}')" "$mib"
  echo "Publishing the second release with patches took ${publish_s} s."
  echo "Changed bytes per file: $(jq -c .changed_bytes <<<"$changed")."
  [ -z "$apply_line" ] || echo "Applying a patch to a ${apply_mib} MiB file: $apply_line"
} | tee "$work/table.md"
say "done"
