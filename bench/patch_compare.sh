#!/usr/bin/env bash
# Sets the patch sizes and times of other binary-diff tools beside
# patch_bench's, on the same generated pair:
#   bench/patch_compare.sh DIR [MIB]
# DIR holds base-MIB.bin and edits-MIB.bin as patch_bench wrote them (MIB 512
# by default). Runs `xdelta3 -e -s`, `zstd --patch-from --long=31` (level 19,
# two threads) and, on the first 64 MiB of each file only (it needs about
# 17 times the base in memory), `bsdiff`; each with its time and peak memory
# (GNU time). Needs the Debian packages xdelta3, zstd, bsdiff and time.
set -euo pipefail

dir=${1:?usage: patch_compare.sh DIR [MIB]}
mib=${2:-512}
base=$dir/base-$mib.bin
new=$dir/edits-$mib.bin
new_size=$(stat -c %s "$new")

# measure NAME OUTPUT COMMAND...: runs the command under GNU time, then
# prints the output's size as a share of the new file, the time and the
# peak memory.
measure() {
  local name=$1 out=$2 of=$3
  shift 3
  /usr/bin/time -f '%e %M' -o "$dir/time.txt" "$@" >/dev/null 2>&1
  read -r secs kib <"$dir/time.txt"
  local size
  size=$(stat -c %s "$out")
  awk -v n="$name" -v s="$size" -v of="$of" -v t="$secs" -v k="$kib" \
    'BEGIN { printf "%-34s %12d bytes = %6.3f%% of %d, %7.1f s, peak %7.1f MiB\n", n, s, 100*s/of, of, t, k/1024 }'
}

measure "xdelta3 -e -s (default -3)" "$dir/x.vcdiff" "$new_size" \
  xdelta3 -f -e -s "$base" "$new" "$dir/x.vcdiff"
measure "xdelta3 -9 -B 512MiB" "$dir/x9.vcdiff" "$new_size" \
  xdelta3 -f -9 -B 536870912 -e -s "$base" "$new" "$dir/x9.vcdiff"
measure "zstd -19 --patch-from --long=31 -T2" "$dir/z.zst" "$new_size" \
  zstd -f -q -19 -T2 --long=31 --patch-from="$base" "$new" -o "$dir/z.zst"
measure "zstd -19 apply (-d --patch-from)" "$dir/z.out" "$new_size" \
  zstd -f -q -d --long=31 --patch-from="$base" "$dir/z.zst" -o "$dir/z.out"
cmp "$dir/z.out" "$new"

head -c $((64 << 20)) "$base" >"$dir/base-64slice.bin"
head -c $((64 << 20)) "$new" >"$dir/new-64slice.bin"
measure "bsdiff (first 64 MiB only)" "$dir/b.bsdiff" $((64 << 20)) \
  bsdiff "$dir/base-64slice.bin" "$dir/new-64slice.bin" "$dir/b.bsdiff"
rm -f "$dir/z.out" "$dir/base-64slice.bin" "$dir/new-64slice.bin" "$dir/time.txt"
