# Synthetic player releases for bench/run.sh (sourced, not run).
#
# Content comes from two streams: random bytes, which raw DEFLATE cannot
# shrink (the publisher stores them as they are), and text-like lines with a
# random tail, which shrink to about a third. Files are cut from the streams
# with split(1), so thousands of files cost a handful of processes.

# random_stream BYTES
random_stream() { head -c "$1" /dev/urandom; }

# compressible_stream BYTES: numbered lines ("asset 00000001 texture ...")
# with 24 random base64 characters each.
compressible_stream() {
  (
    set +o pipefail
    paste -d' ' <(seq -f 'asset %08g texture mesh shader level' 1 1000000000) \
      <(base64 -w 24 /dev/urandom) | head -c "$1"
  )
}

# cut_files STREAM COUNT SIZE DIR PREFIX: COUNT files of SIZE bytes from the
# stream function STREAM, named DIR/PREFIX0000.dat, DIR/PREFIX0001.dat, ...
cut_files() {
  local stream=$1 count=$2 size=$3 dir=$4 prefix=$5
  [ "$count" -gt 0 ] || return 0
  mkdir -p "$dir"
  "$stream" $((count * size)) | split -b "$size" -a 5 -d --additional-suffix=.dat - "$dir/$prefix"
}

# make_entry DIR: the entry file every release names (bin/player.exe).
make_entry() {
  mkdir -p "$1/bin"
  random_stream $((1 << 20)) >"$1/bin/player.exe"
}

# make_mixed_release DIR TOTAL_MIB FILES: about TOTAL_MIB MiB in FILES files.
# Half the bytes are in four large files (two random, two compressible); the
# other half is spread over many small files in three size classes (60% of
# them small, 30% medium, 10% larger), compressible and random mixed.
make_mixed_release() {
  local dir=$1 mib=$2 files=$3
  local half=$((mib * 1024 * 1024 / 2))
  local small=$((files - 5))
  local na=$((small * 60 / 100)) nb=$((small * 30 / 100))
  local nc=$((small - na - nb))
  local sa=$((half * 15 / 100 / (na > 0 ? na : 1)))
  local sb=$((half * 30 / 100 / (nb > 0 ? nb : 1)))
  local sc=$((half * 55 / 100 / (nc > 0 ? nc : 1)))
  local large=$((half / 4))
  make_entry "$dir"
  cut_files random_stream 2 "$large" "$dir/data/large" random_
  cut_files compressible_stream 2 "$large" "$dir/data/large" text_
  cut_files compressible_stream "$na" "$sa" "$dir/data/small" text_
  cut_files random_stream "$nb" "$sb" "$dir/data/medium" random_
  cut_files compressible_stream $((nc / 2)) "$sc" "$dir/data/larger" text_
  cut_files random_stream $((nc - nc / 2)) "$sc" "$dir/data/larger" random_
}

# change_files FROM TO PERCENT: TO becomes a copy of FROM (hard links, so
# FROM is never touched) in which every file at a multiple of 100/PERCENT in
# sorted order, the entry excepted, is replaced by new bytes of the same
# size and kind. Prints the number of files changed.
change_files() {
  local from=$1 to=$2 percent=$3
  local step=$((100 / percent)) i=0 n=0 f size
  rm -rf "$to"
  cp -al "$from" "$to"
  while IFS= read -r f; do
    i=$((i + 1))
    [ $((i % step)) -eq 0 ] || continue
    size=$(stat -c %s "$to/$f")
    rm -f "$to/$f"
    case "$f" in
      */random_*) random_stream "$size" >"$to/$f" ;;
      *) compressible_stream "$size" >"$to/$f" ;;
    esac
    n=$((n + 1))
  done < <(cd "$from" && find data -type f | sort)
  echo "$n"
}

# make_many_release DIR FILES [SIZE [STREAM]]: FILES small files (SIZE bytes,
# 1 KiB unless given, cut from STREAM, compressible_stream unless given) in
# folders of 1,000, plus the entry.
make_many_release() {
  local dir=$1 files=$2 size=${3:-1024} stream=${4:-compressible_stream} left=$(($2 - 1)) k=0 n
  make_entry "$dir"
  while [ "$left" -gt 0 ]; do
    n=$((left < 1000 ? left : 1000))
    cut_files "$stream" "$n" "$size" "$dir/data/$(printf %02d "$k")" f_
    left=$((left - n))
    k=$((k + 1))
  done
}

# make_single_file_release DIR MIB: the entry and one file of MIB MiB. Its
# bytes repeat a 16 KiB random block, which the publisher's DEFLATE finds
# quickly (publishing a random file this size would take minutes), and
# which the bootstrapper must still inflate, hash and write byte by byte.
make_single_file_release() {
  local dir=$1 mib=$2 block
  make_entry "$dir"
  mkdir -p "$dir/data"
  block=$(mktemp)
  random_stream 16384 >"$block.16k"
  for _ in $(seq 64); do cat "$block.16k"; done >"$block"
  for _ in $(seq "$mib"); do cat "$block"; done >"$dir/data/huge.pak"
  rm -f "$block" "$block.16k"
}
