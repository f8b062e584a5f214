# nginx on 127.0.0.1 serving a store folder, for the benchmarks and the
# Windows end-to-end script (sourced). The caller's exit trap must call
# stop_nginx, so the server never outlives its user.

nginx_pid=""
url=""

# start_nginx ROOT DIR [LOG]: serves ROOT on a free port of 127.0.0.1 with a
# configuration, logs and temporary files in DIR, and ROOT again under
# /slow/ at a limited rate; sets url and nginx_pid.
# ROOT must be a store (its root/1.kvtm tells our server from another one
# that already held the port). With LOG, each request is logged there as
# "<connection serial> <status> <request line>"; the benchmarks log nothing.
start_nginx() {
  local root=$1 dir=$2 log=${3:-} port
  mkdir -p "$dir"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 30000))
    # Workers run as the user who starts nginx, so they read the store
    # wherever it lies (a checkout under a private folder included); a
    # user who is not root is who they run as anyway.
    cat >"$dir/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 512; }
http {
  log_format conn '\$connection \$status \$request';
  access_log ${log:-off}${log:+ conn};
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
    root $root;
    # The same store under /slow/, each answer at most 64 KiB a second: a
    # download that lasts long enough to be stopped in the middle.
    location /slow/ {
      alias $root/;
      limit_rate 64k;
    }
  }
}
CONF
    nginx -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/start.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if curl -sf -o /dev/null "http://127.0.0.1:$port/root/1.kvtm"; then
        url=http://127.0.0.1:$port
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_nginx  # most likely the port was taken: try another
  done
  echo "nginx did not start on a loopback port; see $dir" >&2
  return 1
}

stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
