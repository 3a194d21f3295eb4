#!/usr/bin/env bash
# Start-up and per-round cost of the terminal agent against the local fake provider answering at once, then the
# in-process benchmark programs (stream decoding, the event run, the knowledge base).
# Usage: bench/run.sh <build dir>. Prints a Markdown table (also written to <build dir>/bench.md).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
pelmox=$(cd "$build" && pwd)/pelmox
fake=$(cd "$build" && pwd)/fake_provider
work=$(mktemp -d)
trap 'kill ${fake_pid:-} ${service_pid:-} ${nginx_pid:-} ${wechat_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/bench/lib.sh"
bench_env

start_fake() {  # $1 = tool rounds before the final answer
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  launch_fake "$fake" --tool-rounds "$1" --loop
  mkdir -p "$work/run"
  printf '[llm]\napi_base = "%s"\napi_key = "bench"\nmodel = "bench"\n[agent]\nmax_iterations = 50\n' "$base" \
    > "$work/run/config.toml"
}

# wall ms (mean of hyperfine runs)
wall_ms() { jq -r '.results[0].mean * 1000' "$1"; }
cpu_ms() { jq -r '(.results[0].user + .results[0].system) * 1000' "$1"; }

hyperfine -N --warmup 20 --runs 300 --export-json "$work/version.json" "$pelmox --version" > /dev/null
version_ms=$(wall_ms "$work/version.json")

declare -A wall cpu rss
for rounds in 1 10; do
  start_fake "$rounds"
  cd "$work/run"
  hyperfine -N --warmup 3 --runs 30 --prepare "rm -f $work/run/.pelmox_tasks.json" \
    --export-json "$work/task$rounds.json" "$pelmox --task bench" > /dev/null
  wall[$rounds]=$(wall_ms "$work/task$rounds.json")
  rm -f .pelmox_tasks.json
  cpu[$rounds]=$(cpu_ms "$work/task$rounds.json" | awk '{printf "%.1f", $1}')
  /usr/bin/time -f '%M' -o "$work/time$rounds" "$pelmox" --task bench > /dev/null
  rss[$rounds]=$(awk '{printf "%.1f", $1/1024}' "$work/time$rounds")
  cd "$root"
done
per_round=$(awk -v a="${wall[10]}" -v b="${wall[1]}" 'BEGIN{printf "%.2f", (a-b)/9}')

# Static files: the service's pages under wrk (2 threads, 64 connections), and nginx serving the same bytes from
# a directory beside it in the same run, as the yardstick.
rps() { wrk -t2 -c64 -d5s "$1" 2>/dev/null | awk '/^Requests\/sec:/ {printf "%.0f", $2}'; }
static_rows=""
if command -v wrk >/dev/null && command -v nginx >/dev/null; then
  start_fake 0
  service_port=$(free_port)
  mkdir -p "$work/service"
  printf '[llm]\napi_base = "%s"\napi_key = "bench"\nmodel = "bench"\n[server]\nauto_open_browser = false\nport = %s\n' \
    "$base" "$service_port" > "$work/service/config.toml"
  (cd "$work/service" && PELMOX_LOG=warn exec "$pelmox" > /dev/null 2>&1) &
  service_pid=$!
  wait_port "$service_port" || static_rows="| static files | the service did not start | |"$'\n'
fi
if [ -n "${service_pid:-}" ] && [ -z "$static_rows" ]; then
  mkdir -p "$work/www"
  curl -sf "http://127.0.0.1:$service_port/" -o "$work/www/index.html"
  curl -sf "http://127.0.0.1:$service_port/app.js" -o "$work/www/app.js"
  nginx_port=$(free_port)
  start_nginx "$nginx_port" || static_rows="| static files | nginx did not start | |"$'\n'
fi
if [ -n "${nginx_pid:-}" ] && [ -z "$static_rows" ]; then
  for path in / /app.js; do
    ours=$(rps "http://127.0.0.1:$service_port$path")
    theirs=$(rps "http://127.0.0.1:$nginx_port$path")
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    static_rows+="| \`GET $path\`, wrk -t2 -c64: requests/s (nginx) | $ours ($theirs) | |"$'\n'
    static_rows+="| \`GET $path\`: ratio to nginx | $ratio | ≥ 0.5 |"$'\n'
  done
fi
for pid in ${nginx_pid:-} ${service_pid:-}; do
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done

# WeChat Work callbacks: signed, encrypted "event" messages (vectors made by the platform's library; handled
# without a run) posted under wrk, beside GET /api/build in the same run. The info lines go to a file.
wechat_rows=""
vectors="$root/tests/wechat/vectors.json"
if command -v wrk >/dev/null && command -v jq >/dev/null && [ -f "$vectors" ]; then
  start_fake 0
  wechat_port=$(free_port)
  mkdir -p "$work/wechat"
  printf '[llm]\napi_base = "%s"\napi_key = "bench"\nmodel = "bench"\n[server]\nauto_open_browser = false\nport = %s\n' \
    "$base" "$wechat_port" > "$work/wechat/config.toml"
  printf '[wechat_work]\nenable = true\ncorp_id = "%s"\nagent_id = 1\nsecret = "bench"\ntoken = "%s"\nencoding_aes_key = "%s"\napi_base = "http://127.0.0.1:9/cgi-bin"\n' \
    "$(jq -r .corp_id "$vectors")" "$(jq -r .token "$vectors")" "$(jq -r .made_key "$vectors")" >> "$work/wechat/config.toml"
  (cd "$work/wechat" && exec "$pelmox" > "$work/wechat/service.log" 2>&1) &
  wechat_pid=$!
  if wait_port "$wechat_port"; then
    jq -r '.messages.event | "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"text/xml\"\nwrk.body = \"<xml><ToUserName><![CDATA[x]]></ToUserName><Encrypt><![CDATA[" + .encrypted + "]]></Encrypt></xml>\""' \
      "$vectors" > "$work/wechat/post.lua"
    query=$(jq -r '.messages.event | "msg_signature=" + .signature + "&timestamp=" + .timestamp + "&nonce=" + .nonce' "$vectors")
    callbacks=$(wrk -t2 -c64 -d5s -s "$work/wechat/post.lua" "http://127.0.0.1:$wechat_port/wechat/callback?$query" 2>/dev/null |
      awk '/^Requests\/sec:/ {printf "%.0f", $2}')
    build_rps=$(rps "http://127.0.0.1:$wechat_port/api/build")
    ratio=$(awk -v a="$callbacks" -v b="$build_rps" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    answered=$(grep -c "Ignoring WeChat event" "$work/wechat/service.log" || true)
    wechat_rows+="| \`POST /wechat/callback\` (event), wrk -t2 -c64: requests/s (\`GET /api/build\`) | $callbacks ($build_rps) | |"$'\n'
    wechat_rows+="| WeChat event callbacks: ratio to \`GET /api/build\` ($answered handled) | $ratio | ≥ 0.5 |"$'\n'
  else
    wechat_rows="| WeChat callbacks | the service did not start | |"$'\n'
  fi
  kill "$wechat_pid" 2>/dev/null || true
  wait "$wechat_pid" 2>/dev/null || true
fi

# The pages over HTTP/2 beside nginx over HTTP/2 (its own script: its own service and nginx).
if ! h2_rows=$(bash "$root/bench/h2_bench.sh" "$build"); then
  h2_rows="| \`h2_bench.sh\` | failed | |"
fi
h2_rows+=$'\n'

# The in-process benchmark programs print their own rows; the fan-out one drives the real executable.
program_rows=""
for program in sse_decode_bench event_run_bench ws_fanout_bench wechat_crypto_bench kb_bench; do
  [ -x "$build/$program" ] || continue
  args=()
  [ "$program" = ws_fanout_bench ] && args=("$pelmox")
  if rows=$("$build/$program" "${args[@]}"); then
    program_rows+="$rows"$'\n'
  else
    program_rows+="| \`$program\` | failed | |"$'\n'
  fi
done

# The task store with a generated 50 MB task file beside an empty one (its own script: it needs its own fake).
store_rows=""
if command -v python3 >/dev/null; then
  if ! store_rows=$(bash "$root/bench/store_scaling.sh" "$build"); then
    store_rows="| \`store_scaling.sh\` | failed | |"
  fi
  store_rows+=$'\n'
fi
# Tool servers from npm: start-up with three of them, and the cost of one MCP round beside a shell round.
if ! mcp_rows=$(bash "$root/bench/mcp_bench.sh" "$build"); then
  mcp_rows="| \`mcp_bench.sh\` | failed | |"
fi
mcp_rows+=$'\n'

# The web client in Debian's Chromium, when the browser-test driver is installed (scripts/install-deps.sh).
web_rows=""
if command -v node >/dev/null && [ -d "$root/web/node_modules/playwright-core" ]; then
  if ! web_rows=$(PELMOX_BIN="$pelmox" FAKE_PROVIDER_BIN="$fake" node "$root/bench/web_client_bench.js"); then
    web_rows="| \`web_client_bench.js\` | failed | |"
  fi
  web_rows+=$'\n'
fi

{
  echo "| measure | result | target |"
  echo "|---|---|---|"
  printf '| `pelmox --version`, wall | %.2f ms | < 5 ms |\n' "$version_ms"
  printf '| `--task`, 1 tool round, wall | %.1f ms | < 30 ms |\n' "${wall[1]}"
  printf '| `--task`, 1 tool round, CPU (user+sys) | %s ms | |\n' "${cpu[1]}"
  printf '| `--task`, 1 tool round, peak RSS | %s MB | < 15 MB |\n' "${rss[1]}"
  printf '| `--task`, 10 tool rounds, wall | %.1f ms | |\n' "${wall[10]}"
  printf '| `--task`, 10 tool rounds, CPU (user+sys) | %s ms | |\n' "${cpu[10]}"
  printf '| `--task`, 10 tool rounds, peak RSS | %s MB | < 15 MB |\n' "${rss[10]}"
  printf '| each further round, wall ((10 − 1) / 9) | %s ms | < 5 ms |\n' "$per_round"
  printf '%s' "$static_rows"
  printf '%s' "$h2_rows"
  printf '%s' "$wechat_rows"
  printf '%s' "$store_rows"
  printf '%s' "$program_rows"
  printf '%s' "$mcp_rows"
  printf '%s' "$web_rows"
} | tee "$build/bench.md"
