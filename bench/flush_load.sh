#!/usr/bin/env bash
# The update of row 3 of bench/run.sh (1% of a 1 GiB release of 2,000 files
# changed: 19 files) on a quiet disk and on a busy one, for each build given,
# side by side in one run. Quiet: `sync` just before each run. Busy: 1 GiB of
# another program's data (random bytes) written just before each run and not
# flushed (dd without conv=fsync), and a second process writing random bytes
# to the same disk all through the series, using about one core: in one
# series it keeps its data dirty (a ring of 256 MiB rewritten faster than the
# system writes it back), in the other it flushes every 16 MiB, so the disk
# itself is busy. An update that flushes the whole file system pays for the
# other programs' data; one that flushes only what it wrote should not.
# Goal: under load, within 0.1 s of the quiet-disk time.
#
#   bash bench/flush_load.sh before=/path/to/old/bootstrap after=build-release/bin/bootstrap
#
# Knobs:
#   FLUSH_RUNS=9            timed runs per case (medians are reported)
#   FLUSH_MIXED_MIB=1024    size of the release ...
#   FLUSH_MIXED_FILES=2000  ... and its number of files
#   FLUSH_UNWRITTEN_MIB=1024  the other program's data left unwritten
#   FLUSH_WRITE_RESULTS=1   write the table into bench/RESULTS.md (0: print only)
#   BENCH_BIN_DIR=DIR       kvtstore from DIR (default build-release/bin)
#   BENCH_KEEP=1            keep the work folder
#   BENCH_FIGURES=FILE      also add the figures to FILE (bench/figures.sh)
# The work folder is under /tmp, which must be on the disk being measured
# (here it is the root file system).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source bench/make_data.sh
source bench/figures.sh

[ $# -ge 1 ] || { echo "usage: $0 NAME=BOOTSTRAP ..." >&2; exit 2; }
runs=${FLUSH_RUNS:-9}
mib=${FLUSH_MIXED_MIB:-1024}
files=${FLUSH_MIXED_FILES:-2000}
unwritten=${FLUSH_UNWRITTEN_MIB:-1024}
kvtstore=${BENCH_BIN_DIR:-$src/build-release/bin}/kvtstore
results=$src/bench/RESULTS.md
component=player-windows-amd64
for tool in eatmydata python3; do
  command -v "$tool" >/dev/null || { echo "flush bench: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done

names=()
programs=()
for arg in "$@"; do
  names+=("${arg%%=*}")
  programs+=("$(realpath "${arg#*=}")")
done

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-flush.XXXXXX)
writer_pid=""
stop_writer() {
  [ -n "$writer_pid" ] || return 0
  kill "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=""
}
cleanup() {
  stop_writer
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { printf '== %s (%ds)\n' "$*" $(($(date +%s) - started)) >&2; }

# --- data ----------------------------------------------------------------

keys=$work/keys
eatmydata "$kvtstore" demo-keys "$keys" >/dev/null
store=$work/store
publish() {
  [ -f "$store/root/1.kvtm" ] || eatmydata "$kvtstore" init -store "$store" -keys "$keys" >/dev/null
  eatmydata "$kvtstore" publish -store "$store" -keys "$keys" -build-id "$2" \
    "$component=$1" -entry bin/player.exe >/dev/null
}
say "making and publishing ${mib} MiB in ${files} files"
make_mixed_release "$work/v1" "$mib" "$files"
publish "$work/v1" b1
# One install of release 1 for every run to start from (hard-linked copies:
# the bootstrapper never writes an installed file in place).
eatmydata "${programs[0]}" -dir "$work/template" -store "$store" -anchor "$store/root/1.kvtm" update 2>/dev/null
changed=$(change_files "$work/v1" "$work/v2" 1)
publish "$work/v2" b2
rm -rf "$work/v1" "$work/v2"
mkdir -p "$work/other"
# The other program's data: random, so that no layer below can skip it as
# zeros; copied from a file in the page cache, so making it takes little.
head -c $((unwritten << 20)) /dev/urandom >"$work/random"
sync

# --- the second process ------------------------------------------------------

# Random bytes (one core's work) into a ring of 256 MiB, without end; with
# FLUSH=1 each 16 MiB is flushed, so that the disk itself stays busy, else
# the pages stay dirty, rewritten faster than the system writes them back.
writer_script='
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o644)
i = 0
while True:
    os.pwrite(fd, os.urandom(1 << 20), (i % 256) << 20)
    i += 1
    if sys.argv[2] == "1" and i % 16 == 0:
        os.fdatasync(fd)
'
writer_cpu=0 writer_wall=0
start_writer() {
  python3 -c "$writer_script" "$work/other/ring" "$1" &
  writer_pid=$!
  writer_t0=$(date +%s%N)
}
# Stops it, adding its CPU and wall-clock seconds to the totals.
stop_writer_counting() {
  local cpu
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$writer_pid/stat")
  writer_cpu=$(awk -v a="$writer_cpu" -v b="$cpu" 'BEGIN {print a + b}')
  writer_wall=$(awk -v a="$writer_wall" -v t0="$writer_t0" -v t1="$(date +%s%N)" 'BEGIN {print a + (t1 - t0) / 1e9}')
  stop_writer
}

# --- measuring ---------------------------------------------------------------

# The cases take turns, run by run, so that each sees the same machine:
# other work on it comes and goes.
cases=(quiet busy flushing)
declare -A times dirty
# one_run CASE K: one timed update by build K, after its case's set-up.
one_run() {
  local c=$1 k=$2 inst=$work/i-$2 t0 t1
  rm -rf "$inst"
  cp -al "$work/template" "$inst"
  case $c in
    busy) start_writer 0 ;;
    flushing) start_writer 1 ;;
  esac
  sync
  if [ "$c" != quiet ]; then
    # A new file each time: ext4 writes a file rewritten after truncation
    # out on close (its guard for files replaced that way).
    rm -f "$work/other/blob"
    dd if="$work/random" of="$work/other/blob" bs=1M status=none
  fi
  dirty[$c,$k]+="$(awk '/^Dirty:/ {printf "%d", $2 / 1024}' /proc/meminfo) "
  t0=$(date +%s%N)
  "${programs[$k]}" -dir "$inst" -store "$store" -anchor "$store/root/1.kvtm" update 2>"$work/err-$k" ||
    { cat "$work/err-$k" >&2; exit 1; }
  t1=$(date +%s%N)
  [ "$c" = quiet ] || stop_writer_counting
  times[$c,$k]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print (b - a) / 1e9}') "
}
# What the other program's data alone costs a flush of everything: `sync`
# right after it was written.
sync_times=""
time_sync() {
  local t0 t1
  sync
  rm -f "$work/other/blob"
  dd if="$work/random" of="$work/other/blob" bs=1M status=none
  t0=$(date +%s%N)
  sync
  t1=$(date +%s%N)
  sync_times+="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print (b - a) / 1e9}') "
}
for r in $(seq "$runs"); do
  say "round $r of $runs"
  for c in "${cases[@]}"; do
    for k in "${!names[@]}"; do one_run "$c" "$k"; done
  done
  time_sync
done
rm -f "$work/other/blob" "$work/other/ring"
# median WORDS, low WORDS, high WORDS
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
low() { tr ' ' '\n' <<<"$1" | grep . | sort -g | head -1; }
high() { tr ' ' '\n' <<<"$1" | grep . | sort -g | tail -1; }

# --- the table ---------------------------------------------------------------

s() { awk -v x="$1" 'BEGIN {printf "%.2f", x}'; }
ms() { awk -v x="$1" 'BEGIN {printf "%.0f", x * 1000}'; }
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
elapsed=$(($(date +%s) - started))
table=$(
  echo "\`bash bench/flush_load.sh\`, $(date -u +%Y-%m-%d), $(nproc) cores shared with other work (load average $load_start at the start, $load_end at the end), $(df -T /tmp | awk 'NR == 2 {print $2}') on Linux $(uname -r), in ${elapsed} s."
  echo "The update of row 3 (${mib} MiB in ${files} files, ${changed} of them changed; folder store), median of $runs runs with the fastest and slowest in brackets; the cases took turns run by run. Quiet: \`sync\` just before each run. Busy: a second process writing random bytes to the same disk from before the set-up to the end of each run ($(awk -v c="$writer_cpu" -v w="$writer_wall" 'BEGIN {printf "%.0f%%", c / w * 100}') of a core), and ${unwritten} MiB of random bytes written by dd without a flush just before each run. Dirty page cache when a run started (median MiB, all programs'): $(median "${dirty[busy,0]}") kept dirty, $(median "${dirty[flushing,0]}") flushing; other programs on this machine flush the whole disk now and then, so it is not always the full amount. For scale, \`sync\` right after the ${unwritten} MiB were written took $(s "$(median "$sync_times")") s ($(s "$(low "$sync_times")")–$(s "$(high "$sync_times")"))."
  echo
  printf '| Case |'
  printf ' %s |' "${names[@]}"
  echo
  printf '|---|'
  printf -- '---|%.0s' "${names[@]}"
  echo
  declare -A title=([quiet]='quiet disk (`sync` before each run)'
    [busy]="busy: ${unwritten} MiB unwritten, the second process keeping its data dirty"
    [flushing]="busy: ${unwritten} MiB unwritten, the second process flushing as it writes")
  declare -A short=([busy]="data kept dirty" [flushing]="flushing as it writes")
  for c in quiet busy flushing; do
    printf '| %s |' "${title[$c]}"
    for k in "${!names[@]}"; do
      printf ' %s s (%s–%s) |' "$(s "$(median "${times[$c,$k]}")")" "$(s "$(low "${times[$c,$k]}")")" \
        "$(s "$(high "${times[$c,$k]}")")"
    done
    echo
  done
  for c in busy flushing; do
    printf '| %s |' "${short[$c]}: busy minus quiet (goal ≤ 0.1 s)"
    for k in "${!names[@]}"; do
      d=$(awk -v a="$(median "${times[$c,$k]}")" -v b="$(median "${times[quiet,$k]}")" 'BEGIN {print a - b}')
      met=$(awk -v d="$d" 'BEGIN {print (d <= 0.1 ? "met" : "**not met**")}')
      printf ' %+d ms, %s |' "$(ms "$d")" "$met"
    done
    echo
  done
)
echo "$table"
for k in "${!names[@]}"; do
  q=$(median "${times[quiet,$k]}")
  for c in busy flushing; do
    b=$(median "${times[$c,$k]}")
    d=$(awk -v a="$b" -v b="$q" 'BEGIN {print a - b}')
    figure "flush-${names[$k]}-$c" load "update of ${changed} files of ${files} (${mib} MiB), ${unwritten} MiB of another program's data unwritten, the second process $([ $c = busy ] && echo "keeping its data dirty" || echo "flushing as it writes"); against the quiet disk" \
      "$(s "$b") s" "$(s "$q") s (quiet disk)" "$(printf '%+d ms' "$(ms "$d")")" "≤ +100 ms" \
      "$(awk -v d="$d" 'BEGIN {print (d <= 0.1 ? "yes" : "**no**")}')"
  done
done
if [ "${FLUSH_WRITE_RESULTS:-1}" = 1 ]; then
  python3 - "$results" "$table" <<'PY'
import sys
path, table = sys.argv[1], sys.argv[2]
text = open(path).read()
begin, end = "<!-- bench/flush_load.sh writes from here -->", "<!-- bench/flush_load.sh writes up to here -->"
block = begin + "\n" + table.strip() + "\n" + end
if begin in text:
    text = text[: text.index(begin)] + block + text[text.index(end) + len(end):]
else:
    text = text.rstrip("\n") + "\n\n## An update while other programs write to the disk\n\n" + block + "\n"
open(path, "w").write(text)
PY
  echo "written to $results" >&2
fi
