#!/usr/bin/env bash
# Every figure of a busy machine from one run: the benchmarks that measure
# the bootstrapper beside curl (or beside what it is compared with), each
# quiet and then with the second process of bench/second_process.sh
# writing to the same disk and using a core, one after the other with the
# same programs, and one table of all their figures in bench/RESULTS.md,
# with each benchmark's own tables below it.
#
#   bash bench/busy.sh
#
#   line        bench/latency.sh: HTTP/1.1 at 16 and 32 in flight, HTTP/2 over
#               a 200 Mbit/s line, the update through patches against whole
#               files, over the 50 ms line, on BUSY_CPUS
#   wide        bench/latency.sh: HTTP/1.1 at 32 in flight again, on
#               BUSY_WIDE_CPUS (twice as many), which shows what the two CPUs
#               of the line's case cost
#   first-byte  bench/first_byte.sh: the time to the first object request
#   cpu         bench/cpu.sh: CPU per GB, and the time, of a fresh install
#               against curl + sync + openssl dgst
#   flush       bench/flush_load.sh: an update of 19 files on a quiet disk and
#               on a busy one
#
# Needs root (or CAP_NET_ADMIN) for the network namespaces of all but
# the last. About 25 minutes. Not part of CI. Knobs:
#   BUSY_PARTS="line wide first-byte cpu flush"  the benchmarks to run
#   BUSY_CPUS=2,3         the CPUs of bench/latency.sh's bed (taskset), as on
#                         a player's two-core machine
#   BUSY_WIDE_CPUS=2,3,4,5  the CPUs of the wide case
#   BUSY_WRITE_RESULTS=1  write the section of bench/RESULTS.md (0: print only)
#   BENCH_BIN_DIR=DIR     programs (bootstrap, kvtstore, delay_relay); default
#                         build-release/bin, built when missing
# Each benchmark's own knobs (LAT_RUNS, FB_RUNS, CPU_RUNS, FLUSH_RUNS, ...)
# pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
parts=" ${BUSY_PARTS:-line wide first-byte cpu flush} "
cpus=${BUSY_CPUS:-2,3}
wide_cpus=${BUSY_WIDE_CPUS:-2,3,4,5}
results=$src/bench/RESULTS.md
want() { [[ $parts == *" $1 "* ]]; }

if [ -n "${BENCH_BIN_DIR:-}" ]; then
  bin=$(cd "$BENCH_BIN_DIR" && pwd)
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target bootstrap kvtstore delay_relay >/dev/null
  bin=$src/build-release/bin
fi
export BENCH_BIN_DIR=$bin

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-busy.XXXXXX)
trap 'rm -rf "$work"' EXIT
export BENCH_FIGURES=$work/figures.tsv
: >"$BENCH_FIGURES"
say() { printf '=== busy: %s (%ds)\n' "$*" $(($(date +%s) - started)); }

# run NAME COMMAND...: one benchmark, its output kept as NAME.log; a failed
# one is reported and the others go on.
failed=()
run() {
  local name=$1
  shift
  say "$name"
  if ! "$@" >"$work/$name.log" 2>&1; then
    echo "busy: $name failed; the end of its output:" >&2
    tail -20 "$work/$name.log" >&2
    failed+=("$name")
  fi
}

for load in 0 1; do
  if want line; then
    run "line-$load" env LAT_CASES="2 2b 4b" LAT_PATCH=1 LAT_LOAD=$load LAT_CPUS="$cpus" LAT_WRITE_RESULTS=0 \
      bash bench/latency.sh
  fi
  if want wide; then
    run "wide-$load" env LAT_CASES="2b" LAT_LOAD=$load LAT_CPUS="$wide_cpus" LAT_WRITE_RESULTS=0 bash bench/latency.sh
  fi
  if want first-byte; then
    run "first-byte-$load" env FB_LOAD=$load FB_WRITE_RESULTS=0 bash bench/first_byte.sh
  fi
done
if want cpu; then run cpu env CPU_LOADS="0 1" CPU_WRITE_RESULTS=0 bash bench/cpu.sh; fi
if want flush; then run flush env FLUSH_WRITE_RESULTS=0 bash bench/flush_load.sh bootstrap="$bin/bootstrap"; fi
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# A benchmark's own tables: what it prints between its markers (left out
# here, so that its next run of its own finds only its own section), or for
# bench/flush_load.sh its whole table.
tables_of() {
  if [ "$1" = flush ]; then
    grep -v '^==' "$work/flush.log" || true
  else
    awk '/^<!-- bench\/.* writes from here/ {on = 1; next} /^<!-- bench\/.* writes up to here/ {on = 0} on' \
      "$work/$1.log"
  fi
}

section=$work/section.md
{
  echo "<!-- bench/busy.sh writes from here -->"
  echo "\`bash bench/busy.sh\`, $(date -u +%Y-%m-%d), $(nproc) cores shared with other work (load average" \
    "$load_start at the start, $load_end at the end), in $((($(date +%s) - started) / 60)) minutes; programs" \
    "from \`${bin#"$src"/}\`. Quiet, then under load: $(source bench/second_process.sh && echo "$second_process_text")" \
    "(on the CPUs of the line's cases, which run there; the update of 19 files has a busy disk of its own, below)."
  [ ${#failed[@]} -eq 0 ] || echo "**Failed, no figures:** ${failed[*]}."
  echo
  python3 - "$BENCH_FIGURES" <<'PY'
import sys

rows = {}
order = []
for line in open(sys.argv[1], encoding="utf-8"):
    cells = line.rstrip("\n").split("\t")
    cells += [""] * (8 - len(cells))
    fid, condition = cells[0], cells[1]
    if fid not in rows:
        rows[fid] = {}
        order.append(fid)
    rows[fid][condition] = cells[2:]

def dash(text):
    return text if text else "—"

print("| Figure | quiet: bootstrap | curl | compared | under load: bootstrap | curl | compared | goal | met (quiet / load) |")
print("|---|---|---|---|---|---|---|---|---|")
for fid in order:
    quiet, load = rows[fid].get("quiet"), rows[fid].get("load")
    case = (quiet or load)[0]
    goal = (quiet or load)[4]
    q = [dash(c) for c in quiet[1:4]] if quiet else ["—"] * 3
    l = [dash(c) for c in load[1:4]] if load else ["—"] * 3
    met = " / ".join(dash(x[5]) if x else "—" for x in (quiet, load))
    print("| " + " | ".join([case] + q + l + [dash(goal), met]) + " |")
PY
  for name in line-0 line-1 wide-0 wide-1 first-byte-0 first-byte-1 cpu flush; do
    [ -f "$work/$name.log" ] || continue
    echo
    echo "**$(case $name in line-* | wide-*) echo "bench/latency.sh" ;; first-byte-*) echo "bench/first_byte.sh" ;;
      cpu) echo "bench/cpu.sh" ;; flush) echo "bench/flush_load.sh" ;; esac)$(case $name in
      *-0) echo ", quiet" ;; *-1) echo ", under load" ;; esac)**"
    echo
    tables_of "$name"
  done
  echo "<!-- bench/busy.sh writes up to here -->"
} >"$section"
cat "$section"

if [ "${BUSY_WRITE_RESULTS:-1}" = 1 ]; then
  python3 - "$results" "$section" <<'PY'
import sys
path, section = sys.argv[1], open(sys.argv[2], encoding="utf-8").read().strip()
text = open(path, encoding="utf-8").read()
begin, end = "<!-- bench/busy.sh writes from here -->", "<!-- bench/busy.sh writes up to here -->"
if begin in text:
    text = text[: text.index(begin)] + section + text[text.index(end) + len(end):]
else:
    text = text.rstrip("\n") + "\n\n## A busy machine: every figure from one run\n\n" + section + "\n"
open(path, "w", encoding="utf-8").write(text)
PY
  echo "written to $results"
fi
say "done"
[ ${#failed[@]} -eq 0 ]
