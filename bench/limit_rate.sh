#!/usr/bin/env bash
# The bandwidth cap (-limit-rate) over nginx on 127.0.0.1: fresh installs
# capped at 2M and at 500K (the second with many small files), and one at 2M
# from a server that offers HTTP/2, each against its cap. The rate is taken
# two ways: what the bootstrapper took (downloadedBytes over seconds of its
# result line), and what crossed the line: the bytes the client's sockets
# received (ss's bytes_received, sampled every 0.2 s), over the whole run
# from the process's start, and in its fastest second.
# Goal: the bootstrapper's rate and the line's over the whole run within
# 10% of the cap. Loopback carries gigabytes a second, so without the cap
# each install takes a fraction of a second (measured once for scale).
#
#   bash bench/limit_rate.sh
#
# Knobs:
#   RATE_RUNS=3            runs per case (medians are reported)
#   RATE_MIXED_MIB=56      the mixed release of the 2M cases (about 35 MiB of
#                          objects, some 17 s at the cap) ...
#   RATE_MIXED_FILES=200   ... and its number of files
#   RATE_SMALL_FILES=1200  random files of 8 KiB for the 500K case (9.4 MiB,
#                          some 19 s at the cap)
#   RATE_WRITE_RESULTS=1   write the table into bench/RESULTS.md (0: print only)
#   BENCH_BIN_DIR=DIR      programs (bootstrap, kvtstore); default
#                          build-release/bin, built when missing
#   BENCH_KEEP=1           keep the work folder
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source bench/make_data.sh

runs=${RATE_RUNS:-3}
mixed_mib=${RATE_MIXED_MIB:-56}
mixed_files=${RATE_MIXED_FILES:-200}
small_files=${RATE_SMALL_FILES:-1200}
component=player-windows-amd64
results=$src/bench/RESULTS.md

for tool in jq nginx curl openssl ss; do
  command -v "$tool" >/dev/null || { echo "limit-rate bench: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
if [ -n "${BENCH_BIN_DIR:-}" ]; then
  bin=$BENCH_BIN_DIR
else
  if [ ! -x "$src/build-release/bin/bootstrap" ] || [ ! -x "$src/build-release/bin/kvtstore" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target bootstrap kvtstore >/dev/null
  fi
  bin=$src/build-release/bin
fi
bs=$bin/bootstrap
kvtstore=$bin/kvtstore

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-rate-bench.XXXXXX)
chmod 755 "$work" # nginx workers run as another user
nginx_pid=""
stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
cleanup() {
  stop_nginx
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { printf '== %s (%ds)\n' "$*" $(($(date +%s) - started)); }
maybe_eatmydata() { if command -v eatmydata >/dev/null; then eatmydata "$@"; else "$@"; fi; }

# --- data --------------------------------------------------------------------

keys=$work/keys
maybe_eatmydata "$kvtstore" demo-keys "$keys" >/dev/null
# publish STORE DIR: DIR as the store's first release.
publish() {
  maybe_eatmydata "$kvtstore" init -store "$1" -keys "$keys" >/dev/null
  maybe_eatmydata "$kvtstore" publish -store "$1" -keys "$keys" -build-id rate-1 \
    "$component=$2" -entry bin/player.exe >/dev/null
}
object_bytes() { find "$1/objects" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
object_count() { find "$1/objects" -type f | wc -l; }

say "making a ${mixed_mib} MiB release of ${mixed_files} files and one of ${small_files} files of 8 KiB"
make_mixed_release "$work/release-mixed" "$mixed_mib" "$mixed_files"
make_many_release "$work/release-small" "$small_files" 8192 random_stream
say "publishing them"
publish "$work/store-mixed" "$work/release-mixed"
publish "$work/store-small" "$work/release-small"

# A throw-away authority and a certificate for 127.0.0.1, trusted by this
# run's bootstrapper only (-ca-file).
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=kvt rate bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 1 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
chmod 644 "$pki"/*

# --- server ------------------------------------------------------------------

# start_server ROOT: nginx serving ROOT on free ports of 127.0.0.1, plain
# HTTP (sets http_url) and HTTPS with HTTP/2 offered (sets https_url); every
# request logged to $log as "<end, s since 1970> <seconds taken> <bytes sent>
# <protocol> <path>".
log=$work/access.log
start_server() {
  local root=$1 dir=$work/nginx port tls
  mkdir -p "$dir"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 30000))
    tls=$((port + 1))
    cat >"$dir/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 512; }
http {
  log_format rate '\$msec \$request_time \$bytes_sent \$server_protocol \$uri';
  access_log $log rate;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tls ssl http2;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $root;
  }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/start.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if curl -sf -o /dev/null "http://127.0.0.1:$port/root/1.kvtm" &&
        curl -sf -o /dev/null --cacert "$pki/ca.pem" "https://127.0.0.1:$tls/root/1.kvtm"; then
        http_url=http://127.0.0.1:$port
        https_url=https://127.0.0.1:$tls
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_nginx # most likely a port was taken: try others
  done
  echo "limit-rate bench: nginx did not start; see $dir" >&2
  exit 1
}

# --- measuring ---------------------------------------------------------------

# sample_line PORT: until killed, every 0.2 s, a line "<time> <socket>
# <bytes received>" for each socket of this host connected to PORT. What the
# client's sockets received is what crossed the line: bytes still in the
# server's send buffers have not (nginx's own log counts those as sent).
sample_line() {
  while :; do
    ss -tniH "dport = :$1" | awk -v t="$(date +%s.%N)" '
      /^[^ \t]/ {socket = $4}
      match($0, /bytes_received:[0-9]+/) {print t, socket, substr($0, RSTART + 15, RLENGTH - 15)}'
    sleep 0.2
  done
}
# line_rates START SAMPLES: "<whole run> <fastest second>" in bytes per
# second: received bytes summed over the sockets (a socket keeps its last
# count once it is gone), from START (the process's start) to the sample
# where the sum reached its final value; and the most between two samples
# at least a second apart, over the time between them.
line_rates() {
  awk -v start="$1" '
    function settle() { if (at != "") { n++; T[n] = at; S[n] = total } }
    $1 != at { settle(); at = $1 }
    { d = $3 - (($2 in last) ? last[$2] : 0); if (d > 0) { total += d; last[$2] = $3 } }
    END {
      settle()
      if (n == 0) { print "0 0 0"; exit }
      end = 1
      for (i = 1; i <= n; i++) if (S[i] < S[n]) end = i + 1
      # Before the first sample nothing was received.
      T[0] = start; S[0] = 0
      fastest = 0
      for (i = 0; i < end; i++) {
        for (j = i + 1; j <= end && T[j] - T[i] < 1; j++) {}
        if (j > end) break
        r = (S[j] - S[i]) / (T[j] - T[i])
        if (r > fastest) fastest = r
      }
      printf "%.0f %.0f", S[n] / (T[end] - start), fastest
    }' "$2"
}

# install NAME STORE URL [ARGS...]: one fresh install from URL (whose files
# are STORE's), with ARGS before the command word; prints "<bootstrapper's
# rate> <line's rate, whole run> <line's fastest second> <seconds>
# <protocols>" (rates in bytes per second).
install() {
  local name=$1 st=$2 u=$3 inst=$work/install-$1
  shift 3
  rm -rf "$inst"
  sync
  : >"$log"
  sample_line "${u##*:}" >"$work/$name.samples" &
  local sampler=$! start
  start=$(date +%s.%N)
  "$bs" -dir "$inst" -store "$u/" -anchor "$st/root/1.kvtm" -ca-file "$pki/ca.pem" -no-self-update \
    "$@" update 2>"$work/$name.err" >/dev/null
  sleep 0.3 # one more sample after the end
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  local result
  result=$(sed -n 's/^result //p' "$work/$name.err")
  [ -n "$result" ] || { echo "limit-rate bench: $name failed:" >&2; cat "$work/$name.err" >&2; exit 1; }
  # nginx writes a request's line once its response is sent.
  sleep 0.5
  local took line protos
  took=$(jq -r '"\(.downloadedBytes / .seconds) \(.seconds)"' <<<"$result")
  line=$(line_rates "$start" "$work/$name.samples")
  protos=$(awk '{p[$4] = 1} END {s = ""; for (k in p) s = s (s == "" ? "" : ",") k; print s}' "$log")
  set -- $took $line
  echo "$1 $3 $4 $2 $protos"
}

# median VALUES...: the middle one (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# pct RATE CAP: the rate as a share of the cap.
pct() { awk -v r="$1" -v c="$2" 'BEGIN {printf "%.1f%%", 100 * r / c}'; }
# within RATE CAP: whether the rate is within 10% of the cap.
within() { awk -v r="$1" -v c="$2" 'BEGIN {d = r / c - 1; exit !(d <= 0.1 && d >= -0.1)}'; }
kibs() { awk -v r="$1" 'BEGIN {printf "%.1f KiB/s", r / 1024}'; }

rows=()
# measure NUM LABEL CAP_TEXT CAP_BYTES STORE URL [ARGS...]
measure() {
  local num=$1 label=$2 cap_text=$3 cap=$4 st=$5 u=$6
  shift 6
  local took=() whole=() fastest=() secs=() protos="" i got
  for i in $(seq "$runs"); do
    say "$label, run $i of $runs"
    got=$(install "case-$num" "$st" "$u" -limit-rate "$cap_text" "$@")
    read -r a b c d e <<<"$got"
    took+=("$a")
    whole+=("$b")
    fastest+=("$c")
    secs+=("$d")
    protos=$e
  done
  local t w f s met
  t=$(median "${took[@]}")
  w=$(median "${whole[@]}")
  f=$(median "${fastest[@]}")
  s=$(median "${secs[@]}")
  if within "$t" "$cap" && within "$w" "$cap"; then met=yes; else met="**no**"; fi
  rows+=("| $num | $label | $cap_text = $(kibs "$cap") | $(mib "$(object_bytes "$st")") in $(object_count "$st") objects, $(printf '%.1f' "$s") s | $(kibs "$t") = $(pct "$t" "$cap") | $(kibs "$w") = $(pct "$w" "$cap") | $(kibs "$f") = $(pct "$f" "$cap") | $protos | within 10% | $met |")
}
mib() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }

start_server "$work/store-mixed"
say "for scale: the mixed release without a cap"
read -r _ _ _ free_s free_proto <<<"$(install free "$work/store-mixed" "$http_url")"
measure 1 "HTTP/1.1, mixed release" 2M $((2 << 20)) "$work/store-mixed" "$http_url"
measure 2 "HTTPS, server offers HTTP/2" 2M $((2 << 20)) "$work/store-mixed" "$https_url"
stop_nginx
start_server "$work/store-small"
measure 3 "HTTP/1.1, many small files" 500K $((500 << 10)) "$work/store-small" "$http_url"
stop_nginx
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# --- results -----------------------------------------------------------------

section=$work/section.md
{
  echo "<!-- bench/limit_rate.sh writes from here -->"
  echo "\`bash bench/limit_rate.sh\`, $(date -u +%Y-%m-%d), $(nproc) cores shared with other work (load" \
    "average $load_start at the start, $load_end at the end); programs from \`${bin#"$src"/}\`."
  echo "Fresh installs from nginx on 127.0.0.1 with \`-limit-rate\`, median of $runs runs. The bootstrapper's"
  echo "rate is \`downloadedBytes\` over \`seconds\` of its result line (the whole update, the trust refresh"
  echo "included). The line's is what the client's sockets received (\`ss\`, sampled every 0.2 s): over the"
  echo "whole run from the process's start, and in its fastest second. Protocols from nginx's log. Without"
  echo "the cap the mixed release installs in $(printf '%.2f' "$free_s") s ($free_proto)."
  echo
  echo "| # | Case | cap | release, time | bootstrapper's rate | line, whole run | line, fastest second | protocol | goal | met |"
  echo "|---|------|-----|---------------|---------------------|-----------------|----------------------|----------|------|-----|"
  printf '%s\n' "${rows[@]}"
  echo "<!-- bench/limit_rate.sh writes up to here -->"
} >"$section"
cat "$section"

if [ "${RATE_WRITE_RESULTS:-1}" = 1 ]; then
  # Replaces what an earlier run wrote, keeping the notes around it; the
  # first run adds the section at the end.
  awk -v file="$section" '
    function emit() { while ((getline l < file) > 0) print l; done = 1 }
    /^<!-- bench\/limit_rate.sh writes from here -->/ { emit(); skip = 1; next }
    skip && /^<!-- bench\/limit_rate.sh writes up to here -->/ { skip = 0; next }
    !skip { print }
    END { if (!done) { print ""; print "## Bandwidth cap"; print ""; emit() } }
  ' "$results" >"$work/RESULTS.md"
  cp "$work/RESULTS.md" "$results"
  echo "written to $results"
fi
say "done"
