#!/usr/bin/env bash
# Whole-process benchmarks of the bootstrapper, each side by side with its
# baseline on the same data in the same run, and the micro benchmarks of the
# hot loops. Builds the release preset, makes synthetic releases, publishes
# them with kvtstore, measures, and writes bench/RESULTS.md.
#
#   bash bench/run.sh
#
# Sizes and run counts can be shrunk for a quick look (the defaults are the
# figures the goals are stated for):
#   BENCH_RUNS=3            timed runs per command (medians are reported)
#   BENCH_MIXED_MIB=1024    size of the mixed release ...
#   BENCH_MIXED_FILES=2000  ... and its number of files
#   BENCH_MANY_FILES=80000  files of the release whose quick check is timed
#                           (about the most whose engine metadata fits the
#                           8 MiB clients accept, with these path lengths)
#   BENCH_SMALL_FILES=20000 files of 4 KiB installed over HTTP
#   BENCH_HUGE_MIB=2048     the single large file of the memory figure
#   BENCH_KEEP=1            keep the work folder (printed at the end)
#   BENCH_BIN_DIR=DIR       take the programs from DIR instead of building
#   BENCH_LIMIT_RATE=1      then also run bench/limit_rate.sh (the bandwidth
#                           cap, about 3 minutes) with the same programs
#
# Publishing and the untimed set-up installs run under eatmydata: their
# flushes to disk are not what is measured, and on a virtual disk they
# would take minutes. Every timed command runs normally.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source bench/make_data.sh
source scripts/nginx.sh

runs=${BENCH_RUNS:-3}
mixed_mib=${BENCH_MIXED_MIB:-1024}
mixed_files=${BENCH_MIXED_FILES:-2000}
many_files=${BENCH_MANY_FILES:-80000}
small_files=${BENCH_SMALL_FILES:-20000}
huge_mib=${BENCH_HUGE_MIB:-2048}
small_huge_mib=$((huge_mib / 8))
parallel=4 # the bootstrapper's default -parallel; curl gets the same
component=player-windows-amd64
results=$src/bench/RESULTS.md

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-bench.XXXXXX)
chmod 755 "$work" # nginx workers run as another user
cleanup() {
  stop_nginx
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '== %s (%ds)\n' "$*" $(($(date +%s) - started)); }
for tool in hyperfine jq openssl curl nginx eatmydata /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done

if [ -n "${BENCH_BIN_DIR:-}" ]; then
  bin=$BENCH_BIN_DIR # already built (bootstrap, kvtstore, kvt_micro_bench)
else
  say "building the release preset"
  cmake --preset release >/dev/null
  cmake --build --preset release -j 2 --target bootstrap kvtstore kvt_micro_bench
  bin=$src/build-release/bin
fi
bs=$bin/bootstrap
kvtstore=$bin/kvtstore

# --- data --------------------------------------------------------------------

keys=$work/keys
eatmydata "$kvtstore" demo-keys "$keys" >/dev/null

# publish STORE DIR BUILD_ID: publishes DIR as the component's next release.
publish() {
  [ -f "$1/root/1.kvtm" ] || eatmydata "$kvtstore" init -store "$1" -keys "$keys" >/dev/null
  eatmydata "$kvtstore" publish -store "$1" -keys "$keys" -build-id "$3" \
    "$component=$2" -entry bin/player.exe >/dev/null
}
# objects STORE: every object file of the store, one path a line, sorted.
objects() { (cd "$1" && find objects -type f | sort); }
# bytes_of STORE < list: the summed sizes of the listed object files.
bytes_of() { (cd "$1" && xargs -r stat -c %s | awk '{s += $1} END {print s + 0}'); }
# bootstrap INSTALL STORE_URL ANCHOR_STORE COMMAND
bootstrap_cmd() { echo "$bs -dir $1 -store $2 -anchor $3/root/1.kvtm $4"; }
version_dir() { jq -r .dir "$1/launcher/state/current.json"; }
# curl_config DEST < list: a curl config fetching each listed object from the
# served store ($url) into DEST.
curl_config() {
  while IFS= read -r o; do
    printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$url" "$o" "$1" "$(basename "$o")"
  done
}


say "making a ${mixed_mib} MiB release of ${mixed_files} files"
mixed=$work/release-mixed
make_mixed_release "$mixed" "$mixed_mib" "$mixed_files"
mixed_bytes=$(du -sb "$mixed" | cut -f1)
mixed_count=$(find "$mixed" -type f | wc -l)
say "publishing it (kvtstore compresses every file)"
store=$work/store-mixed
publish "$store" "$mixed" bench-1
objects "$store" >"$work/objects-v1"
object_bytes=$(bytes_of "$store" <"$work/objects-v1")

# --- measuring ---------------------------------------------------------------

# compare NAME RUNS NAME_A PREPARE_A COMMAND_A NAME_B PREPARE_B COMMAND_B:
# hyperfine runs both, alternating nothing but sharing the machine's state.
compare() {
  local name=$1 n=$2
  hyperfine --style basic --runs "$n" --export-json "$work/$name.json" \
    --prepare "$4" -n "$3" "$5" --prepare "$7" -n "$6" "$8" | tee "$work/$name.log"
}
# compare_http NAME STORE LIST AFTER: serves STORE with nginx on 127.0.0.1,
# then compares a fresh install from it with curl fetching the objects of
# LIST, $parallel at a time, into copy-NAME, then sync and AFTER (a shell
# suffix such as " && check", or "").
compare_http() {
  local name=$1 st=$2 inst=$work/install-$1 copy=$work/copy-$1
  stop_nginx
  start_nginx "$st" "$work/nginx-$name"
  curl_config "$copy" <"$3" >"$work/curl-$name.cfg"
  compare "$name" "$runs" \
    bootstrap "rm -rf $inst; sync" "$(bootstrap_cmd "$inst" "$url" "$st" update)" \
    baseline "rm -rf $copy; mkdir -p $copy; sync" \
    "curl -s --fail --parallel --parallel-max $parallel -K $work/curl-$name.cfg && sync$4"
}
# median NAME COMMAND_NAME: seconds.
median() { jq -r --arg n "$2" '.results[] | select(.command == $n) | .median' "$work/$1.json"; }
# spread NAME COMMAND_NAME: "min-max" seconds of the runs.
spread() {
  jq -r --arg n "$2" '.results[] | select(.command == $n) | "\(.min * 1000 | round / 1000)–\(.max * 1000 | round / 1000)"' \
    "$work/$1.json"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a <= b)}'; }
secs() { awk -v s="$1" 'BEGIN {if (s < 1) printf "%.0f ms", s * 1000; else printf "%.2f s", s}'; }
met() { if le "$1" "$2"; then echo "yes"; else echo "**no**"; fi; }
mib() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }

rows=()
row() { rows+=("| $(printf '%s | ' "$@")"); }

sha_all='find %s -type f -exec openssl dgst -sha256 {} + >/dev/null'

# 1. Fresh install from a folder store.
say "1. fresh install from a folder store"
i1=$work/install-1
b1=$work/copy-1
compare fresh-dir "$runs" \
  bootstrap "rm -rf $i1; sync" "$(bootstrap_cmd "$i1" "$store" "$store" update)" \
  baseline "rm -rf $b1; sync" "cp -r $mixed $b1 && sync && $(printf "$sha_all" "$b1")"
m_a=$(median fresh-dir bootstrap)
m_b=$(median fresh-dir baseline)
fresh_dir=$m_a
row 1 "Fresh install, folder store ($(mib "$mixed_bytes"), $mixed_count files)" \
  "$(secs "$m_a") ($(spread fresh-dir bootstrap))" "$(secs "$m_b") — cp -r, sync, openssl dgst -sha256" \
  "$(ratio "$m_a" "$m_b")×" "≤ 1.5×" "$(met "$(ratio "$m_a" "$m_b")" 1.5)"

# 2. Fresh install over HTTP from nginx on 127.0.0.1.
say "2. fresh install over HTTP (nginx on 127.0.0.1)"
compare_http fresh-http "$store" "$work/objects-v1" " && $(printf "$sha_all" "$work/copy-fresh-http")"
m_a=$(median fresh-http bootstrap)
m_b=$(median fresh-http baseline)
row 2 "Fresh install, HTTP store on 127.0.0.1 ($(mib "$object_bytes") of objects)" \
  "$(secs "$m_a") ($(spread fresh-http bootstrap))" \
  "$(secs "$m_b") — curl --parallel-max $parallel, sync, openssl dgst -sha256" \
  "$(ratio "$m_a" "$m_b")×" "≤ 1.1×" "$(met "$(ratio "$m_a" "$m_b")" 1.1)"

# 4. Verify of the installed release (install-1 holds the last run of 1).
say "4. verify"
dir1=$i1/$(version_dir "$i1")
compare verify "$runs" \
  bootstrap "true" "$(bootstrap_cmd "$i1" "$store" "$store" verify) >/dev/null" \
  baseline "true" "$(printf "$sha_all" "$dir1")"
m_a=$(median verify bootstrap)
m_b=$(median verify baseline)
row 4 "verify of the installed release ($mixed_count files, page cache warm)" \
  "$(secs "$m_a") ($(spread verify bootstrap))" "$(secs "$m_b") — openssl dgst -sha256" \
  "$(ratio "$m_a" "$m_b")×" "≤ 0.6×" "$(met "$(ratio "$m_a" "$m_b")" 0.6)"

# 3. Update after 1% of the files changed, against a fresh install of the
# same new release. Each run starts from a hard-linked copy of install-1:
# the bootstrapper never writes an installed file in place, so the copy
# stays as it was.
say "3. update after 1% of the files changed"
mixed2=$work/release-mixed-2
changed=$(change_files "$mixed" "$mixed2" 1)
publish "$store" "$mixed2" bench-2
objects "$store" >"$work/objects-v2"
new_bytes=$(comm -13 "$work/objects-v1" "$work/objects-v2" | bytes_of "$store")
i3=$work/install-3
i3f=$work/install-3-fresh
compare update "$runs" \
  update "rm -rf $i3; cp -al $i1 $i3; sync" "$(bootstrap_cmd "$i3" "$store" "$store" update)" \
  fresh "rm -rf $i3f; sync" "$(bootstrap_cmd "$i3f" "$store" "$store" update)"
rm -rf "$i3" && cp -al "$i1" "$i3"
$(bootstrap_cmd "$i3" "$store" "$store" update) 2>"$work/update.err"
got_bytes=$(sed -n 's/^result //p' "$work/update.err" | jq .downloadedBytes)
m_a=$(median update update)
m_b=$(median update fresh)
bytes_ok=no
[ "$got_bytes" = "$new_bytes" ] && bytes_ok=yes
update_met=$(met "$(ratio "$m_a" "$m_b")" 0.35)
[ "$bytes_ok" = yes ] || update_met="**no**"
row 3 "update after 1% changed ($changed files); bytes transferred" \
  "$(secs "$m_a") ($(spread update update)); $got_bytes bytes" \
  "$(secs "$m_b") — fresh install of the new release; changed objects: $new_bytes bytes" \
  "$(ratio "$m_a" "$m_b")×" "≤ 0.35×, changed bytes only" "$update_met"

stop_nginx

# 5. update of an up-to-date install of many files (the quick check).
say "5. up-to-date check of $many_files files"
many=$work/release-many
make_many_release "$many" "$many_files"
store5=$work/store-many
publish "$store5" "$many" bench-many
i5=$work/install-5
eatmydata $(bootstrap_cmd "$i5" "$store5" "$store5" update) 2>/dev/null
compare quick $((runs * 4)) \
  bootstrap "true" "$(bootstrap_cmd "$i5" "$store5" "$store5" update)" \
  baseline "true" "find $i5/$(version_dir "$i5") -type f -printf '%s\n' >/dev/null"
m_a=$(median quick bootstrap)
m_b=$(median quick baseline)
many_count=$(find "$many" -type f | wc -l)
row 5 "update of an up-to-date install ($many_count files)" \
  "$(secs "$m_a") ($(spread quick bootstrap))" "$(secs "$m_b") — find -printf of every size (for scale)" \
  "$(ratio "$m_a" "$m_b")×" "< 300 ms" "$(met "$m_a" 0.3)"

# 7. Fresh install over HTTP of many small files: the cost per file (system
# calls, requests) rather than per byte.
say "7. fresh install over HTTP of $small_files files of 4 KiB"
small=$work/release-small
make_many_release "$small" "$small_files" 4096 random_stream
store7=$work/store-small
publish "$store7" "$small" bench-small
objects "$store7" >"$work/objects-7"
compare_http small-http "$store7" "$work/objects-7" ""
m_a=$(median small-http bootstrap)
m_b=$(median small-http baseline)
row 7 "Fresh install, HTTP store on 127.0.0.1 ($small_files files of 4 KiB)" \
  "$(secs "$m_a") ($(spread small-http bootstrap))" "$(secs "$m_b") — curl --parallel-max $parallel, sync" \
  "$(ratio "$m_a" "$m_b")×" "≤ 1.3×" "$(met "$(ratio "$m_a" "$m_b")" 1.3)"
stop_nginx

# 8. Memory with many files: planning and install, then verify, of the
# quick-check release, beside the same for the release of case 7; the
# growth per file is what must stay modest.
say "8. peak memory with many files"
rss_run() { # OUT COMMAND...: peak resident KiB of the command
  local out=$1
  shift
  /usr/bin/time -f '%M' -o "$out" "$@" >/dev/null 2>&1
  cat "$out"
}
i8=$work/install-8
rss_install_many=$(rss_run "$work/rss-8a" $(bootstrap_cmd "$i8" "$store5" "$store5" "-no-self-update update"))
rss_verify_many=$(rss_run "$work/rss-8b" $(bootstrap_cmd "$i8" "$store5" "$store5" verify))
rm -rf "$i8"
rss_install_small=$(rss_run "$work/rss-8c" $(bootstrap_cmd "$i8" "$store7" "$store7" "-no-self-update update"))
rm -rf "$i8"
per_file=$(awk -v a="$rss_install_many" -v b="$rss_install_small" -v n="$many_count" -v m="$small_files" \
  'BEGIN {printf "%.2f", (a - b) / (n - m)}')
kib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
row 8 "peak resident memory, install and verify of $many_count files" \
  "install $(kib "$rss_install_many"), verify $(kib "$rss_verify_many")" \
  "install $(kib "$rss_install_small") with $small_files files" \
  "$per_file KiB per further file" "linear, ≤ 1 KiB per file" "$(met "$per_file" 1)"

# 6. Peak resident memory while installing one large file, and the same for
# a file an eighth of its size: the two must not differ with the size.
say "6. peak memory installing one ${huge_mib} MiB file"
peak() {
  local mib=$1 rel=$work/release-one-$1 st=$work/store-one-$1 inst=$work/install-one-$1
  make_single_file_release "$rel" "$mib"
  publish "$st" "$rel" "bench-one-$mib"
  sync
  /usr/bin/time -f '%M %e' -o "$work/peak-$mib" $(bootstrap_cmd "$inst" "$st" "$st" update) 2>/dev/null
  rm -rf "$rel" "$st" "$inst"
}
peak "$small_huge_mib"
peak "$huge_mib"
read -r rss_small t_small <"$work/peak-$small_huge_mib"
read -r rss_huge t_huge <"$work/peak-$huge_mib"
rss_mib=$(awk -v k="$rss_huge" 'BEGIN {printf "%.1f", k / 1024}')
rss_ok=$(met "$rss_mib" 64)
# "Independent of the size": within 10% (or 2 MiB) of the small file's peak.
if ! awk -v a="$rss_huge" -v b="$rss_small" 'BEGIN {d = a - b; exit !(d <= b / 10 || d <= 2048)}'; then
  rss_ok="**no**"
fi
row 6 "peak resident memory, installing one $huge_mib MiB file" \
  "$rss_mib MiB (took ${t_huge} s)" \
  "$(awk -v k="$rss_small" 'BEGIN {printf "%.1f MiB", k / 1024}') with one $small_huge_mib MiB file (took ${t_small} s)" \
  "—" "< 64 MiB, same for any size" "$rss_ok"

say "micro benchmarks"
"$bin/kvt_micro_bench" --benchmark_min_time=0.3 --benchmark_counters_tabular=true 2>/dev/null \
  | tee "$work/micro.txt"

# --- report ------------------------------------------------------------------

# The sections measured by other scripts, from the first of them to the end,
# are carried over as they stand: the binary patches, the one
# bench/latency.sh writes (it needs network namespaces and runs on its own)
# and the bandwidth cap's (bench/limit_rate.sh).
carried_sections=$(awk '/^## (Binary patches|Over a real link|Bandwidth cap)/ {p = 1} p' "$results" 2>/dev/null || true)
elapsed=$(($(date +%s) - started))
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
{
  echo "# Benchmark results"
  echo
  echo "Written by \`bash bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC') in ${elapsed} s."
  echo
  echo "Machine: $(nproc) cores, ${cpu:-unknown CPU}, $(free -g | awk '/^Mem:/ {print $2}') GiB memory," \
    "$(df -T "$work" | awk 'NR == 2 {print $2}') on $(uname -sr). Load average at the start $load_start," \
    "at the end $load_end (other builds shared the machine when these are above 2)."
  echo
  echo "Each time is the median of $runs runs (${runs}×4 for the quick check), with the fastest and slowest in brackets;" \
    "the bootstrapper and its baseline ran one after the other on the same data, caches warm" \
    "(the store and the release were just written). Publishing and untimed set-up ran under eatmydata."
  echo
  echo "| # | Figure | Bootstrapper | Baseline | Ratio | Goal | Met |"
  echo "|---|---|---|---|---|---|---|"
  for r in "${rows[@]}"; do echo "${r% }"; done
  echo
  echo "Data: the mixed release has half its bytes in four large files (two random, two text-like) and half in" \
    "$((mixed_files - 5)) small ones of three sizes; text-like data shrinks to about a third under DEFLATE," \
    "random data is stored as it is. The update changes every 100th file. The quick-check release has" \
    "$many_files files of 1 KiB (its engine metadata is close to the 8 MiB clients accept), the small-files" \
    "release $small_files random files of 4 KiB. The single large file repeats a 16 KiB random block (so that publishing it takes" \
    "seconds, not minutes); the bootstrapper still inflates, hashes and writes every byte."
  echo
  echo "## Micro benchmarks (Google Benchmark, release build)"
  echo
  echo '```'
  sed -n '/^---/,$p' "$work/micro.txt"
  echo '```'
  if [ -s "$work/notes" ]; then
    echo
    echo "## Notes"
    echo
    sed 's/^/- /' "$work/notes"
  fi
  if [ -f "$src/bench/ANALYSIS.md" ]; then
    echo
    cat "$src/bench/ANALYSIS.md"
  fi
  if [ -n "$carried_sections" ]; then
    echo
    echo "$carried_sections"
  fi
} >"$results"
say "wrote $results"
cat "$results"
if [ "${BENCH_LIMIT_RATE:-0}" = 1 ]; then
  say "the bandwidth cap (bench/limit_rate.sh)"
  stop_nginx
  BENCH_BIN_DIR=$bin bash bench/limit_rate.sh
fi
