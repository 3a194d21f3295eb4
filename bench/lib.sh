# Sourced by the benchmark scripts: a clean environment in the scratch directory, free ports, the fake provider
# and nginx as the yardstick beside the service. Each script sets `work` (its scratch directory) first.

# A HOME inside $work and none of the caller's provider keys, proxies or log settings.
bench_env() {
  export HOME="$work/home" NO_COLOR=1
  unset PELMOX_LOG OPENAI_API_KEY PELMOX_API_KEY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
  mkdir -p "$HOME"
}

# A port nothing listens on yet, from $1 (default 18700) on; 300 are tried.
free_port() {
  local first=${1:-18700} p
  for p in $(seq "$first" $((first + 299))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  return 1
}

# Waits up to $2 seconds (default 10) for something to listen on port $1.
wait_port() {
  for _ in $(seq $((${2:-10} * 20))); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# Starts the fake provider ($1, then its options) on a free port; sets fake_pid, and base to its address (empty
# when it did not start within 5 s). Its output goes to $work/fake.out.
launch_fake() {
  local program=$1
  shift
  "$program" --port 0 "$@" > "$work/fake.out" 2>&1 &
  fake_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/fake.out" 2>/dev/null && break; sleep 0.05; done
  base=$(sed -n 's/.*listening on //p' "$work/fake.out")
}

# Starts nginx serving $work/www on 127.0.0.1:$1 with the listen parameters $2 (e.g. "http2") and the extra
# http-level directives $3; its files go to $work/nginx. Sets nginx_pid; fails when it does not listen in time.
start_nginx() {
  local port=$1 listen_extra=${2:-} directives=${3:-} user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  $directives
  types { text/html html; application/javascript js; }
  server {
    listen 127.0.0.1:$port $listen_extra;
    root $work/www;
    index index.html;
    add_header Cache-Control no-store;
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  wait_port "$port"
}
