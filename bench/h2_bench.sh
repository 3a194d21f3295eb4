#!/usr/bin/env bash
# The service's pages over HTTP/2 (cleartext, prior knowledge) under h2load, beside nginx serving the same bytes
# over HTTP/2 cleartext in the same run. Usage: bench/h2_bench.sh <build dir>. Prints Markdown table rows.
set -euo pipefail
build=${1:-build}
pelmox=$(cd "$build" && pwd)/pelmox
work=$(mktemp -d)
trap 'kill ${service_pid:-} ${nginx_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT

. "$(dirname "$0")/lib.sh"
bench_env
mkdir -p "$work/service" "$work/www"

if ! command -v h2load >/dev/null || ! command -v nginx >/dev/null; then
  echo "| HTTP/2 pages | h2load or nginx missing (scripts/install-deps.sh bench) | |"
  exit 0
fi
if ! nginx -V 2>&1 | grep -q http_v2_module; then
  echo "| HTTP/2 pages | nginx without its HTTP/2 module | |"
  exit 0
fi

# The pages need no model: the provider address is never asked.
service_port=$(free_port 18500)
printf '[llm]\napi_base = "http://127.0.0.1:9/v1"\napi_key = "bench"\nmodel = "bench"\n[server]\nauto_open_browser = false\nport = %s\n' \
  "$service_port" > "$work/service/config.toml"
(cd "$work/service" && PELMOX_LOG=warn exec "$pelmox" > /dev/null 2>&1) &
service_pid=$!
wait_port "$service_port" || { echo "| HTTP/2 pages | the service did not start | |"; exit 0; }
curl -sf --http2-prior-knowledge "http://127.0.0.1:$service_port/" -o "$work/www/index.html"
curl -sf --http2-prior-knowledge "http://127.0.0.1:$service_port/app.js" -o "$work/www/app.js"

nginx_port=$(free_port 18600)
# nginx's default of 1,000 requests per connection (keepalive_requests) would end h2load's connections mid-run.
start_nginx "$nginx_port" http2 "http2_max_concurrent_streams 100; keepalive_requests 100000000; keepalive_timeout 300s;" ||
  { echo "| HTTP/2 pages | nginx did not start | |"; exit 0; }

# Requests per second of h2load: 8 connections of up to 10 streams each, for 5 s after a 1 s warm-up; empty when a
# request failed.
rps() {
  local out
  out=$(h2load -c 8 -m 10 -t 2 -D 5 --warm-up-time 1 "$1" 2>&1)
  if ! grep -qE 'requests: .* 0 failed, 0 errored' <<<"$out"; then
    echo "failed"
    return
  fi
  awk '/^finished in/ {gsub(",", "", $4); printf "%.0f", $4}' <<<"$out"
}
for path in / /app.js; do
  ours=$(rps "http://127.0.0.1:$service_port$path")
  theirs=$(rps "http://127.0.0.1:$nginx_port$path")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN{ if (b > 0 && a > 0) printf "%.2f", a / b; else print "n/a" }')
  echo "| \`GET $path\` over HTTP/2, h2load -c8 -m10: requests/s (nginx) | $ours ($theirs) | |"
  echo "| \`GET $path\` over HTTP/2: ratio to nginx | $ratio | ≥ 0.5 |"
done
