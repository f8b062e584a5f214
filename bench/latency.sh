#!/usr/bin/env bash
# The bootstrapper over a long line, side by side with curl fetching the
# same objects in the same run: nginx in one network namespace, the client
# in another, joined by bench/delay_relay (a TUN device in each namespace;
# the kernel here has no netem), which holds every packet a fixed time each
# way and can pace the line to a rate. Nothing else is reachable from either
# namespace: they have no route but the line between them.
#
#   bash bench/latency.sh
#
# Needs root (or CAP_NET_ADMIN) for `ip netns add`; without it prints a note
# and exits 0. Not part of CI. Knobs (defaults are the figures the goals are
# stated for):
#   LAT_RUNS=3            timed runs per command (medians are reported)
#   LAT_MIB=512           size of the release (about 350 MiB of objects) ...
#   LAT_FILES=2000        ... and its number of files
#   LAT_DELAY_MS=25       one-way delay of the line
#   LAT_RATE_MBIT=200     rate of the rate-limited case
#   LAT_SWEEP="4 8 16 32" only time the bootstrapper at each -parallel of the
#                         list ("default": none), over HTTP/1.1 and HTTP/2,
#                         one run each (for choosing defaults)
#   LAT_CASES="1 1b 2 2b 3 4 4b"  the cases to time (numbers of the table's rows)
#   LAT_LOAD=1            a second process writes to the same disk and keeps
#                         one core busy during the timed runs, as a player's
#                         machine is seldom idle (bench/second_process.sh)
#   LAT_CPUS=0,1          run the relay, nginx, both clients and the load on
#                         these CPUs only (taskset), for a small machine's
#                         figures on a larger one
#   LAT_TAG=NAME          the section of bench/RESULTS.md to write: its own
#                         pair of markers, so runs with other knobs keep theirs
#   LAT_WRITE_RESULTS=1   write the table into bench/RESULTS.md (0: print only)
#   LAT_PATCH=1           also time the update of bench/make_patch_data.py's
#                         releases from a store with binary patches and from one
#                         without (only: that case alone, printed, not written)
#   LAT_PATCH_MIB=512     the size of that case's archive
#   BENCH_BIN_DIR=DIR     programs (bootstrap, kvtstore, delay_relay); default build/bin
#   BENCH_KEEP=1          keep the work folder
#   BENCH_FIGURES=FILE    also add the figures to FILE (bench/figures.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source bench/make_data.sh
source bench/second_process.sh
source bench/figures.sh

runs=${LAT_RUNS:-3}
mib=${LAT_MIB:-512}
files=${LAT_FILES:-2000}
delay_ms=${LAT_DELAY_MS:-25}
rate_mbit=${LAT_RATE_MBIT:-200}
patch_case=${LAT_PATCH:-0}
patch_mib=${LAT_PATCH_MIB:-512}
bin=${BENCH_BIN_DIR:-$src/build/bin}
bs=$bin/bootstrap
kvtstore=$bin/kvtstore
relay=$bin/delay_relay
component=player-windows-amd64
# The bootstrapper's downloads in flight when no -parallel is given
# (kDownloadsAtOnceHTTP1 and kDownloadsAtOnceMultiplexed in src/store/http_source.h).
h1_default=$(sed -n 's/.*kDownloadsAtOnceHTTP1 = \([0-9]*\);.*/\1/p' src/store/http_source.h)
h2_default=$(sed -n 's/.*kDownloadsAtOnceMultiplexed = \([0-9]*\);.*/\1/p' src/store/http_source.h)
results=$src/bench/RESULTS.md
cases=" ${LAT_CASES:-1 1b 2 2b 3 4 4b} "
want() { [[ $cases == *" $1 "* ]]; }
load=${LAT_LOAD:-0}
tag=${LAT_TAG:+ ($LAT_TAG)}
# pin: the bed's CPUs, when LAT_CPUS names some.
pin=()
[ -n "${LAT_CPUS:-}" ] && pin=(taskset -c "$LAT_CPUS")
pin_text=${pin[*]:+${pin[*]} }

# Names unique to this run, so two runs (or a crashed one) never collide.
ns_cli=kvtlat-cli-$$
ns_srv=kvtlat-srv-$$
dev=kvtlat0
cli_ip=10.213.0.1
srv_ip=10.213.0.2

for tool in hyperfine jq openssl curl nginx ip ${pin[0]:-}; do
  command -v "$tool" >/dev/null || { echo "latency: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
for prog in "$bs" "$kvtstore" "$relay"; do
  [ -x "$prog" ] || { echo "latency: $prog is missing; build bootstrap kvtstore delay_relay" >&2; exit 1; }
done

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-latency.XXXXXX)
chmod 755 "$work" # nginx workers run as another user
relay_pid=""
nginx_pid=""
made_ns=()

stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
stop_link() {
  [ -n "$relay_pid" ] || return 0
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
}
stop_load() { stop_second_process; }
cleanup() {
  stop_load
  stop_nginx
  stop_link
  for ns in "${made_ns[@]}"; do
    # Anything still running in a namespace would keep it alive.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '== %s (%ds)\n' "$*" $(($(date +%s) - started)); }

if ! ip netns add "$ns_srv" 2>"$work/netns.err"; then
  echo "latency: skipped, network namespaces are not allowed here (needs root or CAP_NET_ADMIN):" \
    "$(cat "$work/netns.err")"
  exit 0
fi
made_ns+=("$ns_srv")
ip netns add "$ns_cli"
made_ns+=("$ns_cli")
ip -n "$ns_srv" link set lo up
ip -n "$ns_cli" link set lo up

in_cli() { ip netns exec "$ns_cli" "$@"; }

# start_link [BYTES_PER_S]: the relay between the namespaces, and the /30
# on its two ends. The router's buffer holds one round trip at the rate.
start_link() {
  local rate=${1:-} args=(-delay-ms "$delay_ms" -lifetime-s 7200)
  if [ -n "$rate" ]; then
    args+=(-rate "$rate" -queue-bytes $((rate * delay_ms * 2 / 1000)))
  fi
  "${pin[@]}" "$relay" "$ns_cli" "$ns_srv" "$dev" "${args[@]}" 2>>"$work/relay.log" &
  relay_pid=$!
  for _ in $(seq 50); do
    ip -n "$ns_cli" link show "$dev" >/dev/null 2>&1 && ip -n "$ns_srv" link show "$dev" >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip -n "$ns_cli" addr add "$cli_ip/30" dev "$dev"
  ip -n "$ns_srv" addr add "$srv_ip/30" dev "$dev"
  ip -n "$ns_cli" link set "$dev" up
  ip -n "$ns_srv" link set "$dev" up
}

# A throw-away authority and a certificate for the server's address, trusted
# by this run's clients only (-ca-file, --cacert).
say "making a throw-away CA and server certificate"
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=kvt latency bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$srv_ip" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\n' "$srv_ip" >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 1 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
chmod 644 "$pki"/*

# --- data --------------------------------------------------------------------

maybe_eatmydata() { if command -v eatmydata >/dev/null; then eatmydata "$@"; else "$@"; fi; }
keys=$work/keys
maybe_eatmydata "$kvtstore" demo-keys "$keys" >/dev/null
say "making a ${mib} MiB release of ${files} files"
release=$work/release
make_mixed_release "$release" "$mib" "$files"
store=$work/store
say "publishing it"
maybe_eatmydata "$kvtstore" init -store "$store" -keys "$keys" >/dev/null
maybe_eatmydata "$kvtstore" publish -store "$store" -keys "$keys" -build-id lat-1 \
  "$component=$release" -entry bin/player.exe >/dev/null
(cd "$store" && find objects -type f | sort) >"$work/objects"
object_bytes=$(cd "$store" && xargs -r stat -c %s <"$work/objects" | awk '{s += $1} END {print s + 0}')
object_count=$(wc -l <"$work/objects")
if [ "$patch_case" != 0 ]; then
  # Two stores beside the release, served by the same nginx: release 1 and 2
  # of the patch benchmark, the second with patches in one, whole in the
  # other; and an install of release 1 every timed update starts from.
  say "making the releases of the patch case (a ${patch_mib} MiB archive)"
  python3 bench/make_patch_data.py "$work/p1" "$work/p2" "$patch_mib" >/dev/null
  pst=$store/patchcase
  maybe_eatmydata "$kvtstore" init -store "$pst/patched" -keys "$keys" >/dev/null
  maybe_eatmydata "$kvtstore" publish -store "$pst/patched" -keys "$keys" -build-id p1 \
    "$component=$work/p1" -entry bin/player.exe >/dev/null
  cp -a "$pst/patched" "$pst/whole"
  maybe_eatmydata "$bs" -dir "$work/patch-install-r1" -store "$pst/whole" -anchor "$pst/whole/root/1.kvtm" \
    -no-self-update update 2>/dev/null
  maybe_eatmydata "$kvtstore" publish -store "$pst/patched" -keys "$keys" -build-id p2 \
    "$component=$work/p2" -entry bin/player.exe >/dev/null
  maybe_eatmydata "$kvtstore" publish -store "$pst/whole" -keys "$keys" -build-id p2 -patch-from none \
    "$component=$work/p2" -entry bin/player.exe >/dev/null
fi
# For the line check: one file big enough to reach the line's rate.
head -c $((128 << 20)) /dev/urandom >"$store/linecheck.bin"
chmod -R a+rX "$store"

# --- server ------------------------------------------------------------------

ngx=$work/nginx
log=$work/access.log
mkdir -p "$ngx"
cat >"$ngx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 1024; }
http {
  log_format conn '\$connection \$status \$server_protocol \$http_user_agent \$msec \$request_time \$body_bytes_sent';
  access_log $log conn;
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
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $store;
  }
}
CONF
start_nginx() {
  ip netns exec "$ns_srv" "${pin[@]}" nginx -p "$ngx" -c "$ngx/nginx.conf" 2>>"$ngx/start.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    in_cli curl -sf -o /dev/null "http://$srv_ip/root/1.kvtm" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "latency: nginx did not start in $ns_srv; see $ngx" >&2
  exit 1
}

# check_line NAME: round trip (TCP connect, median of 5) and one stream's
# throughput over the line.
check_line() {
  local rtt speed
  rtt=$(for _ in 1 2 3 4 5; do
    in_cli curl -s -o /dev/null -w '%{time_connect}\n' "http://$srv_ip/root/1.kvtm"
  done | sort -n | sed -n 3p)
  speed=$(in_cli curl -s -o /dev/null -w '%{speed_download}' "http://$srv_ip/linecheck.bin")
  line_rtt_ms=$(awk -v s="$rtt" 'BEGIN {printf "%.1f", s * 1000}')
  line_mbs=$(awk -v b="$speed" 'BEGIN {printf "%.1f", b / 1e6}')
  echo "$1: round trip ${line_rtt_ms} ms (TCP connect), one curl stream ${line_mbs} MB/s"
  if command -v ping >/dev/null; then in_cli ping -c 5 -i 0.2 "$srv_ip" | tail -1; fi
}

# --- measuring ---------------------------------------------------------------

http_url=http://$srv_ip
https_url=https://$srv_ip
# curl_cfg BASE_URL OUT_DIR: a curl config fetching every object to a file.
curl_cfg() {
  while IFS= read -r o; do
    printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$1" "$o" "$2" "$(basename "$o")"
  done <"$work/objects"
}
curl_cfg "$http_url" "$work/curl-out" >"$work/curl-http.cfg"
curl_cfg "$https_url" "$work/curl-out" >"$work/curl-https.cfg"
install=$work/install
bootstrap_cmd() { # STORE_URL [FLAGS...]
  local url=$1
  shift
  echo "${pin_text}ip netns exec $ns_cli $bs -dir $install -store $url/ -anchor $store/root/1.kvtm $* update"
}
curl_cmd() { # CONFIG PARALLEL [FLAGS...]
  local cfg=$1 n=$2
  shift 2
  echo "${pin_text}ip netns exec $ns_cli curl -s --fail $* --parallel --parallel-max $n -K $cfg && sync"
}
prep_bs="rm -rf $install; sync"
prep_curl="rm -rf $work/curl-out; mkdir -p $work/curl-out; sync"

# Context switches and CPU time of each client run (perf stat follows the
# client's threads and children; curl's sync afterwards is not counted).
counting=0
if command -v perf >/dev/null && perf stat -x, -e context-switches,task-clock -o /dev/null true 2>/dev/null; then
  counting=1
fi
# counted NAME LABEL COMMAND: COMMAND with its client counted into
# $work/NAME.LABEL.perf, a block per run.
counted() {
  if [ "$counting" = 1 ]; then
    echo "perf stat -x, -e context-switches,task-clock --append -o $work/$1.$2.perf $3"
  else
    echo "$3"
  fi
}
# The second process of LAT_LOAD, on the bed's CPUs, while the runs are timed.
start_load() {
  [ "$load" = 1 ] || return 0
  start_second_process "$work/other-writer.bin" "${pin[@]}"
}
condition=quiet
[ "$load" = 1 ] && condition=load
# The bed's CPUs, in the figures' names: the same case on other CPUs is
# another figure.
on_cpus=${LAT_CPUS:+ on CPUs $LAT_CPUS}

# measure NAME NAME_1 PREPARE_1 COMMAND_1 [NAME_2 PREPARE_2 COMMAND_2 ...]
measure() {
  local name=$1 args=()
  shift
  while [ $# -gt 0 ]; do
    rm -f "$work/$name.$1.perf"
    args+=(--prepare "$2" -n "$1" "$(counted "$name" "$1" "$3")")
    shift 3
  done
  : >"$log"
  start_load
  hyperfine --style basic --runs "$runs" --export-json "$work/$name.json" "${args[@]}" |
    tee "$work/$name.log"
  stop_load
  sleep 1 # nginx logs a request once its answer is sent
  cp "$log" "$work/$name.access.log"
}
# perf_median NAME LABEL EVENT: the median count of EVENT over the runs.
perf_median() {
  [ -f "$work/$1.$2.perf" ] || { echo "?"; return 0; }
  awk -F, -v e="$3" '$3 == e {print $1}' "$work/$1.$2.perf" | sort -n |
    awk '{v[NR] = $1} END {if (NR == 0) print "?"; else print v[int((NR + 1) / 2)]}'
}
# switches NAME LABEL: context switches per run, in thousands.
switches() {
  local n
  n=$(perf_median "$1" "$2" context-switches)
  if [ "$n" = "?" ]; then echo "?"; else awk -v n="$n" 'BEGIN {printf "%.1fk", n / 1000}'; fi
}
# cpu_secs NAME LABEL: CPU time (user and system) per run.
cpu_secs() {
  local n
  n=$(perf_median "$1" "$2" task-clock)
  if [ "$n" = "?" ]; then echo "?"; else awk -v n="$n" 'BEGIN {printf "%.1f", n / 1000}'; fi
}
# turnaround NAME AGENT_PREFIX: the median time in ms between the end of one
# answer and the start of the next request on the same connection, as nginx
# logged them (a request's start is its log time less its request time).
turnaround() {
  awk -v a="$2" '$4 ~ "^" a {printf "%s %.3f %.3f\n", $1, $5 - $6, $5}' "$work/$1.access.log" |
    sort -k1,1n -k2,2n |
    awk '$1 == c {print ($2 - e) * 1000} {c = $1; e = $3}' | sort -n |
    awk '{v[NR] = $1} END {if (NR == 0) print "?"; else printf "%.1f", v[int((NR + 1) / 2)]}'
}
median() { jq -r --arg n "$2" '.results[] | select(.command == $n) | .median' "$work/$1.json"; }
spread() {
  jq -r --arg n "$2" '.results[] | select(.command == $n) | "\(.min * 100 | round / 100)–\(.max * 100 | round / 100)"' \
    "$work/$1.json"
}
# conns NAME AGENT_PREFIX: TCP connections per run of that client.
conns() {
  awk -v a="$2" -v r="$runs" '$4 ~ "^" a {seen[$1] = 1} END {n = 0; for (c in seen) n++; printf "%g", n / r}' \
    "$work/$1.access.log"
}
proto() { awk -v a="$2" '$4 ~ "^" a {print $3; exit}' "$work/$1.access.log"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a <= b)}'; }
secs() { awk -v s="$1" 'BEGIN {printf "%.2f s", s}'; }
met() { if le "$1" "$2"; then echo "yes"; else echo "**no**"; fi; }
mbs() { awk -v b="$object_bytes" -v s="$1" 'BEGIN {printf "%.1f MB/s", b / s / 1e6}'; }

# load_cols NAME [LABEL_1 LABEL_2]: the context switches and CPU time per
# run of the two clients measured as NAME (bootstrap and curl), "a / b".
load_cols() {
  local a=${2:-bootstrap} b=${3:-curl}
  echo "$(switches "$1" "$a") / $(switches "$1" "$b"); $(cpu_secs "$1" "$a") / $(cpu_secs "$1" "$b") s"
}

rows=()
row() { rows+=("| $(printf '%s | ' "$@")"); }

say "starting the line (${delay_ms} ms each way, no rate limit) and nginx"
start_link
start_nginx
check_line "line without a rate limit"
free_rtt=$line_rtt_ms
free_mbs=$line_mbs

# http1_case NUMBER PARALLEL LABEL [FLAG...]: the bootstrapper (LABEL
# describes it; FLAGs are added to its command) against curl at PARALLEL
# requests in flight, both over HTTP/1.1.
http1_case() {
  local n=$1 p=$2 label=$3 name=h1-$2
  shift 3
  measure "$name" bootstrap "$prep_bs" "$(bootstrap_cmd "$http_url" "$@")" \
    curl "$prep_curl" "$(curl_cmd "$work/curl-http.cfg" "$p" --http1.1)"
  a=$(median "$name" bootstrap)
  b=$(median "$name" curl)
  row "$n" "HTTP/1.1, bootstrap $label vs curl --parallel-max $p" \
    "$(secs "$a") ($(spread "$name" bootstrap)), $(mbs "$a")" "$(secs "$b") ($(spread "$name" curl))" \
    "$(ratio "$a" "$b")×" "$(conns "$name" kelvanto) / $(conns "$name" curl)" \
    "$(load_cols "$name")" "$(turnaround "$name" kelvanto) / $(turnaround "$name" curl)" \
    "≤ 1.1×" "$(met "$(ratio "$a" "$b")" 1.1)"
  figure "h1-$p$on_cpus" "$condition" "HTTP/1.1 over the line$on_cpus, bootstrap $label vs curl --parallel-max $p" \
    "$(secs "$a")" "$(secs "$b")" "$(ratio "$a" "$b")×" "≤ 1.1×" "$(met "$(ratio "$a" "$b")" 1.1)"
}

if [ "$patch_case" != only ]; then
if [ -n "${LAT_SWEEP:-}" ]; then
  # Exploration: the bootstrapper alone at each -parallel of the list, over
  # HTTP/1.1 and over HTTP/2, one run each, printed only.
  for p in $LAT_SWEEP; do
    for proto_url in "h1 $http_url" "h2 $https_url -ca-file $pki/ca.pem"; do
      set -- $proto_url
      name=sweep-$1-$p
      flag=(-parallel "$p")
      [ "$p" = default ] && flag=()
      measure "$name" "$name" "$prep_bs" "$(bootstrap_cmd "${@:2}" "${flag[@]}")" >/dev/null
      echo "sweep: $1 -parallel $p: $(secs "$(median "$name" "$name")"), $(conns "$name" kelvanto) connections"
    done
  done
  exit 0
fi

if want 1; then
  say "1. HTTP/1.1, the default: $h1_default in flight"
  http1_case 1 "$h1_default" "default ($h1_default in flight, 4 workers)"
fi

if want 1b; then
  say "1b. HTTP/1.1, 4 at a time chosen by the user"
  http1_case 1b 4 "-parallel 4" -parallel 4
fi

if want 2; then
  say "2. HTTP/1.1, 16 at a time"
  http1_case 2 16 "-parallel 16" -parallel 16
fi

if want 2b; then
  say "2b. HTTP/1.1, 32 at a time"
  http1_case 2b 32 "-parallel 32" -parallel 32
fi

if want 3; then
say "3. HTTPS + HTTP/2, curl with 32 streams on one connection"
measure h2 bootstrap "$prep_bs" "$(bootstrap_cmd "$https_url" -ca-file "$pki/ca.pem")" \
  curl "$prep_curl" "$(curl_cmd "$work/curl-https.cfg" 32 --http2 --cacert "$pki/ca.pem")"
measure h2-32 bootstrap-32 "$prep_bs" "$(bootstrap_cmd "$https_url" -ca-file "$pki/ca.pem" -parallel 32)"
a=$(median h2 bootstrap)
a32=$(median h2-32 bootstrap-32)
b=$(median h2 curl)
echo "protocols: bootstrap $(proto h2 kelvanto), curl $(proto h2 curl)"
row 3a "HTTPS, bootstrap default ($(proto h2 kelvanto), $h2_default in flight, 4 workers) vs curl --http2 --parallel-max 32" \
  "$(secs "$a") ($(spread h2 bootstrap)), $(mbs "$a")" "$(secs "$b") ($(spread h2 curl))" \
  "$(ratio "$a" "$b")×" "$(conns h2 kelvanto) / $(conns h2 curl)" "$(load_cols h2)" "—" \
  "≤ 1.2×" "$(met "$(ratio "$a" "$b")" 1.2)"
row 3b "HTTPS, bootstrap -parallel 32 (measured just after) vs the same curl" \
  "$(secs "$a32") ($(spread h2-32 bootstrap-32)), $(mbs "$a32")" "$(secs "$b")" \
  "$(ratio "$a32" "$b")×" "$(conns h2-32 kelvanto) / $(conns h2 curl)" \
  "$(switches h2-32 bootstrap-32) / $(switches h2 curl); $(cpu_secs h2-32 bootstrap-32) / $(cpu_secs h2 curl) s" "—" \
  "≤ 1.2×" "$(met "$(ratio "$a32" "$b")" 1.2)"
fi

fi # cases 1-3

if [ "$patch_case" != 0 ]; then
  say "5. an update through binary patches against whole files"
  prep_patch="rm -rf $install; cp -al $work/patch-install-r1 $install; sync"
  patch_cmd() { echo "ip netns exec $ns_cli $bs -dir $install -store $http_url/patchcase/$1/ -anchor $pst/$1/root/1.kvtm -no-self-update update"; }
  measure patch whole "$prep_patch" "$(patch_cmd whole)" patched "$prep_patch" "$(patch_cmd patched)"
  a=$(median patch patched)
  b=$(median patch whole)
  row 5 "update 1 → 2 of bench/make_patch_data.py's releases (${patch_mib} MiB archive), HTTP/1.1, bootstrap through patches vs the same bootstrap with whole files" \
    "$(secs "$a") ($(spread patch patched))" "$(secs "$b") ($(spread patch whole)) (whole files)" \
    "$(ratio "$b" "$a")× faster" "$(conns patch kelvanto)" "$(load_cols patch patched whole)" "—" "≥ 5× faster" \
    "$(if le 5 "$(ratio "$b" "$a")"; then echo yes; else echo "**no**"; fi)"
  figure "patch$on_cpus" "$condition" "update through binary patches vs whole files (${patch_mib} MiB archive, 2% changed), HTTP/1.1 over the line$on_cpus" \
    "$(secs "$a")" "$(secs "$b") (whole files)" "$(ratio "$b" "$a")× faster" "≥ 5× faster" \
    "$(if le 5 "$(ratio "$b" "$a")"; then echo yes; else echo "**no**"; fi)"
fi

if [ "$patch_case" = only ]; then
  printf '%s\n' "${rows[@]}"
  exit 0
fi

rate=$((rate_mbit * 1000000 / 8))
rated_rtt="?"
rated_mbs="?"
if want 4 || want 4b; then
say "4. a ${rate_mbit} Mbit/s line"
stop_nginx
stop_link
start_link "$rate"
start_nginx
check_line "line at ${rate_mbit} Mbit/s"
rated_rtt=$line_rtt_ms
rated_mbs=$line_mbs
fi
# rated_case NUMBER NAME LABEL TURNAROUND: the row of the rate-limited case measured as
# NAME (bootstrap and curl), with each side's share of the line.
rated_case() {
  local n=$1 name=$2 label=$3 a b share curl_share
  a=$(median "$name" bootstrap)
  b=$(median "$name" curl)
  share=$(awk -v b="$object_bytes" -v s="$a" -v r="$rate" 'BEGIN {printf "%.0f", b / s / r * 100}')
  curl_share=$(awk -v b="$object_bytes" -v s="$b" -v r="$rate" 'BEGIN {printf "%.0f", b / s / r * 100}')
  row "$n" "$label" \
    "$(secs "$a") ($(spread "$name" bootstrap)), $(mbs "$a") = ${share}% of the line" \
    "$(secs "$b"), ${curl_share}% of the line" "$(ratio "$a" "$b")×" \
    "$(conns "$name" kelvanto) / $(conns "$name" curl)" "$(load_cols "$name")" "$4" "≥ 90% of the line" \
    "$(if [ "$share" -ge 90 ]; then echo yes; else echo "**no**"; fi)"
  figure "rated-$n$on_cpus" "$condition" "$label$on_cpus" "$(secs "$a"), ${share}% of the line" "$(secs "$b"), ${curl_share}% of the line" \
    "$(ratio "$a" "$b")×" "≥ 90% of the line" "$(if [ "$share" -ge 90 ]; then echo yes; else echo "**no**"; fi)"
}
if want 4; then
  measure rated bootstrap "$prep_bs" "$(bootstrap_cmd "$http_url")" \
    curl "$prep_curl" "$(curl_cmd "$work/curl-http.cfg" "$h1_default" --http1.1)"
  rated_case 4 rated "HTTP/1.1 over ${rate_mbit} Mbit/s, bootstrap default ($h1_default in flight; curl --parallel-max $h1_default beside it)" \
    "$(turnaround rated kelvanto) / $(turnaround rated curl)"
fi
if want 4b; then
  measure rated-h2 bootstrap "$prep_bs" "$(bootstrap_cmd "$https_url" -ca-file "$pki/ca.pem")" \
    curl "$prep_curl" "$(curl_cmd "$work/curl-https.cfg" "$h2_default" --http2 --cacert "$pki/ca.pem")"
  rated_case 4b rated-h2 "HTTPS over ${rate_mbit} Mbit/s, bootstrap default ($(proto rated-h2 kelvanto), $h2_default in flight; curl --http2 --parallel-max $h2_default beside it)" "—"
fi

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
stop_nginx
stop_link
cat "$work/relay.log"

# --- results -----------------------------------------------------------------

section=$work/section.md
{
  echo "<!-- bench/latency.sh${tag} writes from here -->"
  knobs=""
  for k in LAT_CASES LAT_LOAD LAT_CPUS LAT_RUNS; do
    [ -n "${!k:-}" ] && knobs+="$k=\"${!k}\" "
  done
  echo "\`${knobs}bash bench/latency.sh\`, $(date -u +%Y-%m-%d), $(nproc) cores shared with other work (load" \
    "average $load_start at the start, $load_end at the end); programs from \`${bin#"$src"/}\`."
  if [ -n "${LAT_CPUS:-}" ]; then
    echo "The relay, nginx and both clients ran on CPUs $LAT_CPUS only (\`taskset\`)."
  fi
  if [ "$load" = 1 ]; then
    echo "**Under load**: ${second_process_text/throughout/during every timed run}."
  fi
  echo "nginx and the client each in a network namespace of their own, joined by"
  echo "\`bench/delay_relay\` (a TUN device in each namespace, every packet held ${delay_ms} ms"
  echo "each way; the kernel has no netem). Measured: round trip ${free_rtt} ms and one"
  echo "curl stream ${free_mbs} MB/s without a rate limit; ${rated_rtt} ms and ${rated_mbs} MB/s"
  echo "with the ${rate_mbit} Mbit/s limit (the relay's queue holds one round trip at the rate)."
  echo "Release: $object_count objects, $(awk -v b="$object_bytes" 'BEGIN {printf "%.1f MiB", b / 1048576}'), fresh install each run,"
  echo "median of $runs runs; curl writes every object to a file, then \`sync\`."
  echo "Connections are TCP connections per run from nginx's log (bootstrap / curl);"
  echo "switches and CPU are the client's context switches and CPU seconds (user + system)"
  echo "per run (\`perf stat\`; curl's \`sync\` not included); turnaround is the median time"
  echo "from the end of one answer to the start of the next request on the same connection,"
  echo "from nginx's log (over HTTP/1.1 only: an HTTP/2 connection carries many at once)."
  echo
  echo "| # | Case | bootstrap | curl | ratio | connections | switches; CPU | turnaround, ms | goal | met |"
  echo "|---|------|-----------|------|-------|-------------|---------------|----------------|------|-----|"
  printf '%s\n' "${rows[@]}"
  echo "<!-- bench/latency.sh${tag} writes up to here -->"
} >"$section"
cat "$section"

if [ "${LAT_WRITE_RESULTS:-1}" = 1 ]; then
  # Replaces what an earlier run wrote, keeping the notes around it; the
  # first run adds the section at the end.
  awk -v file="$section" -v from="<!-- bench/latency.sh${tag} writes from here -->" \
    -v upto="<!-- bench/latency.sh${tag} writes up to here -->" -v tag="$tag" '
    function emit() { while ((getline l < file) > 0) print l; done = 1 }
    $0 == from { emit(); skip = 1; next }
    skip && $0 == upto { skip = 0; next }
    !skip { print }
    END { if (!done) { print ""; print "## Over a real link (network namespaces)" tag; print ""; emit() } }
  ' "$results" >"$work/RESULTS.md"
  cp "$work/RESULTS.md" "$results"
  echo "written to $results"
fi
say "done"
