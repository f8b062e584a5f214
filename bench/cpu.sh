#!/usr/bin/env bash
# CPU per byte: what a fresh install costs in user + system seconds against
# what curl fetching the same objects and `openssl dgst -sha256` hashing them
# cost, per GB of objects, from nginx on 127.0.0.1 and over a long line (the
# namespaces and bench/delay_relay of bench/latency.sh). The bootstrapper
# also inflates the compressed half of the objects, hashes the decoded files
# and writes both, which the baseline does not; the ratio shows what that
# and the rest of its work cost.
#
#   bash bench/cpu.sh
#
# Each run times the bootstrapper (and the build before, with
# CPU_BEFORE_DIR) and the baseline one after the other, so that all share
# the machine's state; medians of the runs. Knobs:
#   CPU_RUNS=7            runs per command
#   CPU_MIB=512           size of the release (about 350 MiB of objects) ...
#   CPU_FILES=2000        ... and its number of files
#   CPU_DELAY_MS=25       one-way delay of the line
#   CPU_LINE=1            also over the line (needs root for `ip netns`; 0: loopback only)
#   CPU_LOADS="0 1"       the conditions measured, each bed in each: 0 quiet,
#                         1 with a second process writing to the same disk and
#                         using one core throughout (bench/second_process.sh)
#   CPU_BEFORE_DIR=DIR    programs of the build before, timed beside
#   CPU_WRITE_RESULTS=1   write the table into bench/RESULTS.md (0: print only)
#   BENCH_BIN_DIR=DIR     programs (bootstrap, kvtstore, delay_relay); default
#                         build-release/bin, built when missing
#   BENCH_KEEP=1          keep the work folder
#   BENCH_FIGURES=FILE    also add the figures to FILE (bench/figures.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source bench/make_data.sh
source bench/second_process.sh
source bench/figures.sh
source scripts/nginx.sh

runs=${CPU_RUNS:-7}
mib=${CPU_MIB:-512}
files=${CPU_FILES:-2000}
delay_ms=${CPU_DELAY_MS:-25}
line=${CPU_LINE:-1}
loads=${CPU_LOADS:-0 1}
before=${CPU_BEFORE_DIR:-}
component=player-windows-amd64
results=$src/bench/RESULTS.md
# The bootstrapper's requests in flight over HTTP/1.1 when no -parallel is
# given (kDownloadsAtOnceHTTP1): curl gets as many.
in_flight=$(sed -n 's/.*kDownloadsAtOnceHTTP1 = \([0-9]*\);.*/\1/p' src/store/http_source.h)

for tool in jq openssl curl nginx /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cpu bench: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
if [ -n "${BENCH_BIN_DIR:-}" ]; then
  bin=$BENCH_BIN_DIR
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target bootstrap kvtstore delay_relay >/dev/null
  bin=$src/build-release/bin
fi

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-cpu.XXXXXX)
chmod 755 "$work" # nginx workers run as another user
ns_cli=kvtcpu-cli-$$
ns_srv=kvtcpu-srv-$$
dev=kvtcpu0
cli_ip=10.214.0.1
srv_ip=10.214.0.2
relay_pid=""
line_nginx_pid=""
made_ns=()
cleanup() {
  stop_load
  stop_nginx
  [ -z "$line_nginx_pid" ] || { kill "$line_nginx_pid" 2>/dev/null || true; wait "$line_nginx_pid" 2>/dev/null || true; }
  [ -z "$relay_pid" ] || { kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; }
  for ns in "${made_ns[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { printf '== %s (%ds)\n' "$*" $(($(date +%s) - started)); }
maybe_eatmydata() { if command -v eatmydata >/dev/null; then eatmydata "$@"; else "$@"; fi; }

say "making a ${mib} MiB release of ${files} files"
release=$work/release
make_mixed_release "$release" "$mib" "$files"
store=$work/store
maybe_eatmydata "$bin/kvtstore" demo-keys "$work/keys" >/dev/null
maybe_eatmydata "$bin/kvtstore" init -store "$store" -keys "$work/keys" >/dev/null
maybe_eatmydata "$bin/kvtstore" publish -store "$store" -keys "$work/keys" -build-id cpu-1 \
  "$component=$release" -entry bin/player.exe >/dev/null
chmod -R a+rX "$store"
(cd "$store" && find objects -type f | sort) >"$work/objects"
object_bytes=$(cd "$store" && xargs -r stat -c %s <"$work/objects" | awk '{s += $1} END {print s + 0}')

start_load() { start_second_process "$work/other-writer.bin"; }
stop_load() { stop_second_process; }

# cpu_of OUT COMMAND...: runs COMMAND and writes its user + system seconds
# (its children's included) to OUT, and its wall-clock seconds to OUT.wall.
cpu_of() {
  local out=$1
  shift
  /usr/bin/time -f '%U %S %e' -o "$out.t" "$@" >/dev/null 2>"$out.err" || {
    echo "cpu bench: failed: $*" >&2
    tail -5 "$out.err" >&2
    exit 1
  }
  awk '{printf "%.3f\n", $1 + $2}' "$out.t" >>"$out"
  awk '{printf "%.3f\n", $3}' "$out.t" >>"$out.wall"
}
median() { sort -n "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
spread() { sort -n "$1" | awk 'NR == 1 {a = $1} {b = $1} END {printf "%.2f–%.2f", a, b}'; }
per_gb() { awk -v s="$1" -v b="$object_bytes" 'BEGIN {printf "%.2f", s / (b / 1e9)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

rows=()
# measure NAME PREFIX URL: the runs of one bed. PREFIX runs a command on the
# client's side (empty on loopback, `ip netns exec` over the line).
measure() {
  local name=$1 prefix=$2 base_url=$3 inst=$work/install copy=$work/copy
  while IFS= read -r o; do
    printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$base_url" "$o" "$copy" "$(basename "$o")"
  done <"$work/objects" >"$work/curl-$name.cfg"
  : >"$work/$name.bs"
  : >"$work/$name.before"
  : >"$work/$name.curl"
  rm -f "$work/$name".*.wall
  for i in $(seq "$runs"); do
    rm -rf "$inst" && sync
    cpu_of "$work/$name.bs" $prefix "$bin/bootstrap" -dir "$inst" -store "$base_url/" \
      -anchor "$store/root/1.kvtm" -no-self-update update
    if [ -n "$before" ]; then
      rm -rf "$inst" && sync
      cpu_of "$work/$name.before" $prefix "$before/bootstrap" -dir "$inst" -store "$base_url/" \
        -anchor "$store/root/1.kvtm" -no-self-update update
    fi
    rm -rf "$copy" && mkdir -p "$copy" && sync
    cpu_of "$work/$name.curl" bash -c "$prefix curl -s --fail --http1.1 --parallel --parallel-max $in_flight \
      -K $work/curl-$name.cfg && sync && find $copy -type f -exec openssl dgst -sha256 {} + >/dev/null"
    echo "$name run $i: bootstrap $(tail -1 "$work/$name.bs") s${before:+, before $(tail -1 "$work/$name.before") s}, curl + openssl $(tail -1 "$work/$name.curl") s"
  done
  local a b c
  a=$(median "$work/$name.bs")
  c=$(median "$work/$name.curl")
  local before_cell="—"
  if [ -n "$before" ]; then
    b=$(median "$work/$name.before")
    before_cell="$(per_gb "$b") s/GB ($(spread "$work/$name.before") s), $(ratio "$b" "$c")×"
  fi
  local met="**no**"
  awk -v r="$(ratio "$a" "$c")" 'BEGIN {exit !(r <= 1.3)}' && met=yes
  rows+=("| $4 | $5 | $(per_gb "$a") s/GB ($(spread "$work/$name.bs") s) | $(per_gb "$c") s/GB ($(spread "$work/$name.curl") s) | $(ratio "$a" "$c")× | $before_cell | ≤ 1.3× | $met |")
  local condition=quiet
  [ "$6" = 1 ] && condition=load
  figure "cpu-${name%-*}" "$condition" "CPU per GB of objects: $4; curl + sync + openssl dgst -sha256" \
    "$(per_gb "$a") s/GB" "$(per_gb "$c") s/GB" "$(ratio "$a" "$c")×" "≤ 1.3×" "$met"
  local wa wc
  wa=$(median "$work/$name.bs.wall")
  wc=$(median "$work/$name.curl.wall")
  figure "time-${name%-*}" "$condition" "time of the same fresh install: $4; curl + sync + openssl dgst -sha256" \
    "$(awk -v s="$wa" 'BEGIN {printf "%.2f s", s}')" "$(awk -v s="$wc" 'BEGIN {printf "%.2f s", s}')" \
    "$(ratio "$wa" "$wc")×" "" ""
}

say "loopback: nginx on 127.0.0.1"
start_nginx "$store" "$work/nginx"
loop_url=$url

line_ready=0
if [ "$line" = 1 ]; then
  if ! ip netns add "$ns_srv" 2>"$work/netns.err"; then
    echo "cpu bench: the line is skipped, network namespaces are not allowed here: $(cat "$work/netns.err")"
  else
    made_ns+=("$ns_srv")
    ip netns add "$ns_cli"
    made_ns+=("$ns_cli")
    ip -n "$ns_srv" link set lo up
    ip -n "$ns_cli" link set lo up
    say "the line: ${delay_ms} ms each way"
    "$bin/delay_relay" "$ns_cli" "$ns_srv" "$dev" -delay-ms "$delay_ms" -lifetime-s 7200 2>>"$work/relay.log" &
    relay_pid=$!
    for _ in $(seq 50); do
      ip -n "$ns_cli" link show "$dev" >/dev/null 2>&1 && ip -n "$ns_srv" link show "$dev" >/dev/null 2>&1 && break
      sleep 0.1
    done
    ip -n "$ns_cli" addr add "$cli_ip/30" dev "$dev"
    ip -n "$ns_srv" addr add "$srv_ip/30" dev "$dev"
    ip -n "$ns_cli" link set "$dev" up
    ip -n "$ns_srv" link set "$dev" up
    mkdir -p "$work/nginx-line"
    cat >"$work/nginx-line/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
daemon off;
pid $work/nginx-line/nginx.pid;
error_log $work/nginx-line/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx-line/body;
  proxy_temp_path $work/nginx-line/proxy;
  fastcgi_temp_path $work/nginx-line/fastcgi;
  uwsgi_temp_path $work/nginx-line/uwsgi;
  scgi_temp_path $work/nginx-line/scgi;
  server {
    listen $srv_ip:80;
    root $store;
  }
}
CONF
    ip netns exec "$ns_srv" nginx -p "$work/nginx-line" -c "$work/nginx-line/nginx.conf" 2>>"$work/nginx-line/start.log" &
    line_nginx_pid=$!
    for _ in $(seq 50); do
      ip netns exec "$ns_cli" curl -sf -o /dev/null "http://$srv_ip/root/1.kvtm" && break
      sleep 0.1
    done
    line_ready=1
  fi
fi

for l in $loads; do
  condition=quiet
  if [ "$l" = 1 ]; then
    condition="second process writing, one core"
    start_load
  fi
  say "measuring: $condition"
  measure "loopback-$l" "" "$loop_url" \
    "HTTP/1.1 on 127.0.0.1, bootstrap default ($in_flight in flight) vs curl --parallel-max $in_flight" "$condition" "$l"
  if [ "$line_ready" = 1 ]; then
    measure "line-$l" "ip netns exec $ns_cli" "http://$srv_ip" \
      "HTTP/1.1 over the ${delay_ms} ms line ($((2 * delay_ms)) ms round trip), bootstrap default ($in_flight in flight) vs curl --parallel-max $in_flight" "$condition" "$l"
  fi
  stop_load
done
stop_nginx
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

section=$work/section.md
{
  echo "<!-- bench/cpu.sh writes from here -->"
  echo "\`bash bench/cpu.sh\`, $(date -u +%Y-%m-%d), $(nproc) cores shared with other work (load average $load_start at the start, $load_end at the end); programs from \`${bin#"$src"/}\`$([ -n "$before" ] && echo ", the build before from \`${before#"$src"/}\`")."
  echo "A fresh install of a $mib MiB release of $files files ($(awk -v b="$object_bytes" 'BEGIN {printf "%.1f MiB", b / 1048576}') of objects) against curl fetching"
  echo "the same objects, then \`sync\` and \`openssl dgst -sha256\` of every object; user + system seconds"
  echo "of each side (children included) per GB of objects, median of $runs runs with the range in brackets."
  echo
  echo "Under load, $second_process_text."
  echo
  echo "| Case | machine | bootstrap | curl + openssl | ratio | build before, ratio | goal | met |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo "<!-- bench/cpu.sh writes up to here -->"
} >"$section"
cat "$section"

if [ "${CPU_WRITE_RESULTS:-1}" = 1 ]; then
  awk -v file="$section" '
    function emit() { while ((getline l < file) > 0) print l; done = 1 }
    /^<!-- bench\/cpu.sh writes from here -->/ { emit(); skip = 1; next }
    skip && /^<!-- bench\/cpu.sh writes up to here -->/ { skip = 0; next }
    !skip { print }
    END { if (!done) { print ""; print "## CPU per byte"; print ""; emit() } }
  ' "$results" >"$work/RESULTS.md"
  cp "$work/RESULTS.md" "$results"
  echo "written to $results"
fi
say "done"
