#!/usr/bin/env bash
# How soon the first object request reaches the store: the time from the
# bootstrapper's start to the first request for a file object (or, in an
# update of bench/make_patch_data.py's releases, for the patch index and
# the first patch) as nginx saw it, side by side with curl's time to the
# first request for the same object. Over loopback (client and nginx in one
# network namespace) and over a long line (nginx in one namespace, the
# client in another, joined by bench/delay_relay, which holds every packet
# a fixed time each way), each over HTTP/1.1 and over HTTPS (HTTP/2).
#
#   bash bench/first_byte.sh
#
# A request's arrival is nginx's $msec (the end of its answer) less its
# $request_time, on the same clock the run's start was read from: the
# client and nginx share the machine. Once the first object's request has
# been logged, the run is stopped (Ctrl+C); what it would do afterwards is
# not measured here (bench/latency.sh is).
#
# Needs root (or CAP_NET_ADMIN) for `ip netns add`; without it prints a note
# and exits 0. Not part of CI. Knobs:
#   FB_RUNS=7             runs per case (medians are reported)
#   FB_MIB=512            size of the release (about 350 MiB of objects) ...
#   FB_FILES=2000         ... and its number of files
#   FB_DELAY_MS=25        one-way delay of the line
#   FB_PATCH_MIB=512      the archive of the patched update (0: no such case)
#   FB_BEFORE_BIN=DIR     also time the bootstrapper in DIR (an earlier build)
#                         in the same run, as "before"
#   FB_BEFORE_LABEL=TEXT  what the results call that build (default: DIR)
#   FB_WHERE="loopback line"  the beds to measure on
#   FB_SCHEMES="http https"    and the schemes
#   FB_LOAD=1             with a second process writing to the same disk and
#                         keeping one core busy during the runs
#                         (bench/second_process.sh)
#   FB_WRITE_RESULTS=1    write the table into bench/RESULTS.md (0: print only)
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

runs=${FB_RUNS:-7}
mib=${FB_MIB:-512}
files=${FB_FILES:-2000}
delay_ms=${FB_DELAY_MS:-25}
patch_mib=${FB_PATCH_MIB:-512}
before_bin=${FB_BEFORE_BIN:-}
load=${FB_LOAD:-0}
wheres=${FB_WHERE:-loopback line}
schemes=${FB_SCHEMES:-http https}
component=player-windows-amd64
results=$src/bench/RESULTS.md

for tool in openssl curl nginx ip python3; do
  command -v "$tool" >/dev/null || { echo "first byte: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
if [ -n "${BENCH_BIN_DIR:-}" ]; then
  bin=$BENCH_BIN_DIR
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target bootstrap kvtstore delay_relay >/dev/null
  bin=$src/build-release/bin
fi
bin=$(cd "$bin" && pwd)
[ -n "$before_bin" ] && before_bin=$(cd "$before_bin" && pwd)
kvtstore=$bin/kvtstore
relay=$bin/delay_relay
for prog in "$bin/bootstrap" "$kvtstore" "$relay" ${before_bin:+"$before_bin/bootstrap"}; do
  [ -x "$prog" ] || { echo "first byte: $prog is missing" >&2; exit 1; }
done

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-first-byte.XXXXXX)
chmod 755 "$work" # nginx workers run as another user
ns_cli=kvtfb-cli-$$
ns_srv=kvtfb-srv-$$
dev=kvtfb0
cli_ip=10.214.0.1
srv_ip=10.214.0.2
relay_pid=""
nginx_pid=""
made_ns=()

stop_load() { stop_second_process; }
cleanup() {
  stop_load
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  for ns in "${made_ns[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { printf '== %s (%ds)\n' "$*" $(($(date +%s) - started)); }

if ! ip netns add "$ns_srv" 2>"$work/netns.err"; then
  echo "first byte: skipped, network namespaces are not allowed here (needs root or CAP_NET_ADMIN):" \
    "$(cat "$work/netns.err")"
  exit 0
fi
made_ns+=("$ns_srv")
ip netns add "$ns_cli"
made_ns+=("$ns_cli")
ip -n "$ns_srv" link set lo up
ip -n "$ns_cli" link set lo up

# --- data --------------------------------------------------------------------

maybe_eatmydata() { if command -v eatmydata >/dev/null; then eatmydata "$@"; else "$@"; fi; }
say "making a throw-away CA and server certificate"
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=kvt first byte bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$srv_ip" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' "$srv_ip" >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 1 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
chmod 644 "$pki"/*

keys=$work/keys
maybe_eatmydata "$kvtstore" demo-keys "$keys" >/dev/null
say "making a ${mib} MiB release of ${files} files"
store=$work/store
make_mixed_release "$work/release" "$mib" "$files"
maybe_eatmydata "$kvtstore" init -store "$store/fresh" -keys "$keys" >/dev/null
maybe_eatmydata "$kvtstore" publish -store "$store/fresh" -keys "$keys" -build-id fb-1 \
  "$component=$work/release" -entry bin/player.exe >/dev/null
# The same release with 1% more files, all new: an update that must hash
# every installed file, and needs none of them to know what to download.
say "making the release with $((files / 100)) files added"
cp -al "$work/release" "$work/grown"
cut_files random_stream $((files / 100)) 65536 "$work/grown/data/added" new_
maybe_eatmydata "$kvtstore" init -store "$store/grown" -keys "$keys" >/dev/null
maybe_eatmydata "$kvtstore" publish -store "$store/grown" -keys "$keys" -build-id g1 \
  "$component=$work/release" -entry bin/player.exe >/dev/null
maybe_eatmydata "$bin/bootstrap" -dir "$work/grown-install-r1" -store "$store/grown" \
  -anchor "$store/grown/root/1.kvtm" -no-self-update update 2>/dev/null
maybe_eatmydata "$kvtstore" publish -store "$store/grown" -keys "$keys" -build-id g2 \
  "$component=$work/grown" -entry bin/player.exe >/dev/null
if [ "$patch_mib" != 0 ]; then
  say "making the releases of the patched update (a ${patch_mib} MiB archive)"
  python3 bench/make_patch_data.py "$work/p1" "$work/p2" "$patch_mib" >/dev/null
  maybe_eatmydata "$kvtstore" init -store "$store/patched" -keys "$keys" >/dev/null
  maybe_eatmydata "$kvtstore" publish -store "$store/patched" -keys "$keys" -build-id p1 \
    "$component=$work/p1" -entry bin/player.exe >/dev/null
  maybe_eatmydata "$bin/bootstrap" -dir "$work/patched-install-r1" -store "$store/patched" \
    -anchor "$store/patched/root/1.kvtm" -no-self-update update 2>/dev/null
  maybe_eatmydata "$kvtstore" publish -store "$store/patched" -keys "$keys" -build-id p2 \
    "$component=$work/p2" -entry bin/player.exe >/dev/null
fi
chmod -R a+rX "$store"

# --- line and server ---------------------------------------------------------

say "starting the line (${delay_ms} ms each way) and nginx"
"$relay" "$ns_cli" "$ns_srv" "$dev" -delay-ms "$delay_ms" -lifetime-s 7200 2>>"$work/relay.log" &
relay_pid=$!
for _ in $(seq 50); do
  ip -n "$ns_cli" link show "$dev" >/dev/null 2>&1 && ip -n "$ns_srv" link show "$dev" >/dev/null 2>&1 && break
  sleep 0.1
done
ip -n "$ns_cli" addr add "$cli_ip/30" dev "$dev"
ip -n "$ns_srv" addr add "$srv_ip/30" dev "$dev"
ip -n "$ns_cli" link set "$dev" up
ip -n "$ns_srv" link set "$dev" up

ngx=$work/nginx
log=$work/access.log
mkdir -p "$ngx"
cat >"$ngx/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
daemon off;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 1024; }
http {
  log_format timed '\$msec \$request_time \$status \$server_protocol \$request_uri \$http_user_agent \$connection';
  access_log $log timed;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  server {
    listen $srv_ip:80;
    listen $srv_ip:443 ssl http2;
    listen 127.0.0.1:80;
    listen 127.0.0.1:443 ssl http2;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $store;
  }
}
CONF
ip netns exec "$ns_srv" nginx -p "$ngx" -c "$ngx/nginx.conf" 2>>"$ngx/start.log" &
nginx_pid=$!
for _ in $(seq 50); do
  ip netns exec "$ns_cli" curl -sf -o /dev/null "http://$srv_ip/fresh/root/1.kvtm" && break
  sleep 0.1
done
ip netns exec "$ns_cli" curl -sf -o /dev/null "http://$srv_ip/fresh/root/1.kvtm" ||
  { echo "first byte: nginx did not start; see $ngx" >&2; exit 1; }

condition=quiet
if [ "$load" = 1 ]; then
  condition=load
  start_second_process "$work/other-writer.bin"
fi

# --- measuring ---------------------------------------------------------------

# arrival AGENT PATTERN: seconds after the start (in $work/t0) at which the
# first request of the client AGENT (a user agent's start) whose path
# matches PATTERN reached nginx; empty when none did. A request that began
# before the start is an earlier run's, answered after it was stopped.
arrival() {
  awk -v t0="$(cat "$work/t0")" -v a="$1" -v p="$2" '
    $6 ~ "^" a && $5 ~ p {t = $1 - $2 - t0; if (t >= 0 && (min == "" || t < min)) min = t}
    END {if (min != "") printf "%.3f\n", min}' "$log"
}
# first_path PATTERN: the path of the bootstrapper's first such request.
first_path() {
  awk -v t0="$(cat "$work/t0")" -v p="$1" '
    $6 ~ /^kelvanto/ && $5 ~ p {t = $1 - $2 - t0; if (t >= 0 && (min == "" || t < min)) {min = t; u = $5}}
    END {print u}' "$log"
}

# bootstrap_run NS PROGRAM INSTALL BASE_URL PATTERN [FLAG...]: one run until
# the first request matching PATTERN was logged (then Ctrl+C); prints its
# arrival. The install starts as the prepared copy PREP (empty: none).
bootstrap_run() {
  local ns=$1 prog=$2 inst=$3 base=$4 pattern=$5 pid
  shift 5
  : >"$log"
  rm -f "$work/t0"
  sync
  ip netns exec "$ns" bash -c 'date +%s.%N >"$1"; shift; exec "$@" 2>/dev/null' _ "$work/t0" \
    "$prog" -dir "$inst" -store "$base/" -anchor "$store/${base##*/}/root/1.kvtm" -no-self-update "$@" update &
  pid=$!
  for _ in $(seq 600); do
    [ -s "$work/t0" ] && [ -n "$(arrival kelvanto "$pattern")" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # Every run's requests, in the order they arrived, for a look afterwards.
  {
    echo "# $prog $base $*"
    awk -v t0="$(cat "$work/t0")" '{t = $1 - $2 - t0; if (t >= 0) printf "%.3f %.3f %s %s %s %s\n", t, $1 - t0, $3, $4, $NF, $5}' "$log" |
      sort -n | head -20
  } >>"$work/requests.log"
  arrival kelvanto "$pattern"
}

# curl_run NS URL [FLAG...]: curl's time to the first request for URL.
curl_run() {
  local ns=$1 url=$2
  shift 2
  : >"$log"
  rm -f "$work/t0"
  ip netns exec "$ns" bash -c 'date +%s.%N >"$1"; shift; exec "$@"' _ "$work/t0" \
    curl -s -o /dev/null "$@" "$url"
  sleep 0.05
  arrival curl .
}

median() { sort -n | awk '{a[NR] = $1} END {if (NR == 0) print ""; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.3f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
spread() { sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s–%s", lo, hi}'; }
secs() { awk -v s="$1" 'BEGIN {printf "%.2f s", s}'; }
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%+.2f s", a - b}'; }
met() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a - b <= 0.2)}' && echo yes || echo "**no**"; }

rows=()
row() { rows+=("| $(printf '%s | ' "$@")"); }

# times_of NAME: the figures of NAME's runs, one a line.
times_of() { cat "$work/times.$1"; }

# fresh_case LABEL NS HOST SCHEME [FLAG...]: a fresh install, bootstrap
# (and the build before, when given) against curl for the object the
# bootstrapper asked for first.
fresh_case() {
  local label=$1 ns=$2 host=$3 scheme=$4 name progs=() p i obj curl_flags=()
  shift 4
  name=$(echo "$label" | tr -c 'a-z0-9' -)
  progs=("after:$bin/bootstrap")
  [ -n "$before_bin" ] && progs=("before:$before_bin/bootstrap" "${progs[@]}")
  : >"$work/times.$name.curl"
  for p in "${progs[@]}"; do : >"$work/times.$name.${p%%:*}"; done
  [ "$scheme" = https ] && curl_flags=(--http2 --cacert "$pki/ca.pem")
  for i in $(seq "$runs"); do
    # Builds take turns within each round, so both see the same moment.
    for p in "${progs[@]}"; do
      rm -rf "$work/install"
      bootstrap_run "$ns" "${p#*:}" "$work/install" "$scheme://$host/fresh" /objects/ "$@" \
        >>"$work/times.$name.${p%%:*}"
      obj=$(first_path /objects/)
    done
    curl_run "$ns" "$scheme://$host$obj" "${curl_flags[@]}" >>"$work/times.$name.curl"
  done
  local c a b
  c=$(median <"$work/times.$name.curl")
  a=$(median <"$work/times.$name.after")
  b=""
  [ -n "$before_bin" ] && b=$(median <"$work/times.$name.before")
  row "$label" "${b:+$(secs "$b") ($(spread <"$work/times.$name.before"))}" \
    "$(secs "$a") ($(spread <"$work/times.$name.after"))" "$(secs "$c") ($(spread <"$work/times.$name.curl"))" \
    "$(diff_s "$a" "$c")" "$(met "$a" "$c")"
  figure "fb-$name" "$condition" "first object request, fresh install, $label" "$(secs "$a")" "$(secs "$c")" \
    "$(diff_s "$a" "$c")" "within 0.2 s" "$(met "$a" "$c")"
}

# update_case LABEL NS HOST SCHEME STORE PATTERN WHAT [PATTERN WHAT...]: the
# update 1 → 2 of STORE from an install of release 1 ($work/STORE-install-r1):
# the time to the first request matching each PATTERN (WHAT names it); a run
# ends at the last one's, beside curl's time to request the file asked for there.
update_case() {
  local label=$1 ns=$2 host=$3 scheme=$4 st=$5 name progs=() p i k flags=() curl_flags=() patterns=() whats=()
  shift 5
  while [ $# -gt 0 ]; do
    patterns+=("$1")
    whats+=("$2")
    shift 2
  done
  name=$st-$(echo "$label" | tr -c 'a-z0-9' -)
  progs=("after:$bin/bootstrap")
  [ -n "$before_bin" ] && progs=("before:$before_bin/bootstrap" "${progs[@]}")
  [ "$scheme" = https ] && flags=(-ca-file "$pki/ca.pem") && curl_flags=(--http2 --cacert "$pki/ca.pem")
  for p in "${progs[@]}"; do
    for k in "${!patterns[@]}"; do : >"$work/times.$name.${p%%:*}.$k"; done
  done
  : >"$work/times.$name.curl"
  local last=$((${#patterns[@]} - 1)) obj
  for i in $(seq "$runs"); do
    for p in "${progs[@]}"; do
      rm -rf "$work/install"
      cp -al "$work/$st-install-r1" "$work/install"
      bootstrap_run "$ns" "${p#*:}" "$work/install" "$scheme://$host/$st" "${patterns[$last]}" "${flags[@]}" \
        >/dev/null
      for k in "${!patterns[@]}"; do
        arrival kelvanto "${patterns[$k]}" >>"$work/times.$name.${p%%:*}.$k"
      done
      obj=$(first_path "${patterns[$last]}")
    done
    curl_run "$ns" "$scheme://$host$obj" "${curl_flags[@]}" >>"$work/times.$name.curl"
  done
  for k in "${!patterns[@]}"; do
    local a b="" c=""
    a=$(median <"$work/times.$name.after.$k")
    [ -n "$before_bin" ] && b=$(median <"$work/times.$name.before.$k")
    [ "$k" = "$last" ] && c=$(median <"$work/times.$name.curl")
    row "$label, ${whats[$k]}" "${b:+$(secs "$b") ($(spread <"$work/times.$name.before.$k"))}" \
      "$(secs "$a") ($(spread <"$work/times.$name.after.$k"))" \
      "${c:+$(secs "$c") ($(spread <"$work/times.$name.curl"))}" "${c:+$(diff_s "$a" "$c")}" \
      "${c:+$(met "$a" "$c")}"
    figure "fb-$name-$k" "$condition" "first request, $label, ${whats[$k]}" "$(secs "$a")" \
      "${c:+$(secs "$c")}" "${c:+$(diff_s "$a" "$c")}" "${c:+within 0.2 s}" "${c:+$(met "$a" "$c")}"
  done
}

for where in $wheres; do
  if [ "$where" = loopback ]; then set -- loopback "$ns_srv" 127.0.0.1; else set -- "50 ms line" "$ns_cli" "$srv_ip"; fi
  for scheme in $schemes; do
    label="$1, $([ $scheme = http ] && echo HTTP/1.1 || echo "HTTPS (HTTP/2)")"
    flags=()
    [ "$scheme" = https ] && flags=(-ca-file "$pki/ca.pem")
    say "fresh install: $label"
    fresh_case "$label" "$2" "$3" "$scheme" "${flags[@]}"
    say "update adding files: $label"
    update_case "$label" "$2" "$3" "$scheme" grown /objects/ "update adding $((files / 100)) files: the first object"
    if [ "$patch_mib" != 0 ]; then
      say "patched update: $label"
      update_case "$label" "$2" "$3" "$scheme" patched /patches/index/ "patched update: the patch index" \
        '/patches/[0-9a-f]' "patched update: the first patch"
    fi
  done
done
stop_load
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

# --- results -----------------------------------------------------------------

mode=quiet
[ "$load" = 1 ] && mode="under load"
section=$work/section.md
{
  echo "<!-- bench/first_byte.sh writes from here ($mode) -->"
  echo "\`bash bench/first_byte.sh\`$([ "$load" = 1 ] && echo " with \`FB_LOAD=1\`"), $(date -u +%Y-%m-%d), $(nproc) cores shared with other work (load"
  echo "average $load_start at the start, $load_end at the end)$([ "$load" = 1 ] && echo ", $second_process_text");"
  echo "programs from \`${bin#"$src"/}\`$([ -n "$before_bin" ] && echo ", before: ${FB_BEFORE_LABEL:-\`$before_bin\`}")."
  echo "Time from the start of the process to the moment the first request for a file"
  echo "object reached nginx (\$msec less \$request_time), fresh install of $files files"
  echo "(${mib} MiB); curl: its time to the request for the same object. Median of $runs"
  echo "runs (fastest–slowest), the builds taking turns. The line holds every packet ${delay_ms} ms each way."
  echo "Update adding files: the same release with $((files / 100)) new files of 64 KiB, from an install of the release."
  [ "$patch_mib" != 0 ] && echo "Patched update: bench/make_patch_data.py's releases 1 → 2 (a ${patch_mib} MiB archive) from an install of 1."
  echo
  echo "| Case | before | bootstrap | curl | bootstrap − curl | within 0.2 s |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo "<!-- bench/first_byte.sh writes up to here ($mode) -->"
} >"$section"
cat "$section"

if [ "${FB_WRITE_RESULTS:-1}" = 1 ]; then
  # Replaces what an earlier run in the same mode wrote, keeping the notes
  # around it; the first run of a mode adds its section at the end.
  awk -v file="$section" -v mode="$mode" '
    function emit() { while ((getline l < file) > 0) print l; done = 1 }
    $0 == "<!-- bench/first_byte.sh writes from here (" mode ") -->" { emit(); skip = 1; next }
    skip && $0 == "<!-- bench/first_byte.sh writes up to here (" mode ") -->" { skip = 0; next }
    /^## Time to the first object request/ { heading = 1 }
    !skip { print }
    END {
      if (!done) {
        print ""
        if (!heading) { print "## Time to the first object request"; print "" }
        emit()
      }
    }
  ' "$results" >"$work/RESULTS.md"
  cp "$work/RESULTS.md" "$results"
  echo "written to $results"
fi
say "done"
