#!/usr/bin/env bash
# MCP servers at start-up and per tool round, with the real servers from npm (tests/peers) over stdio.
#   - start-up: time from launching `pelmox --task` to its first model request (the "Agent loop iteration 1" log
#     line, stamped by the logger), with three servers configured against the slowest of them configured alone.
#   - one MCP round: a 10-round and a 1-round `--task` whose rounds call the everything server's echo, their
#     difference over 9, beside the same for `run_command echo`.
# Usage: bench/mcp_bench.sh <build dir>. Prints Markdown table rows.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
pelmox=$(cd "$build" && pwd)/pelmox
fake=$(cd "$build" && pwd)/fake_provider
peers="$root/tests/peers/node_modules/@modelcontextprotocol"
if ! command -v node > /dev/null || [ ! -d "$peers/server-everything" ]; then
  echo "| MCP benchmarks | skipped: node or tests/peers missing | |"
  exit 0
fi
work=$(mktemp -d)
trap 'kill ${fake_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" NO_COLOR=1
unset PELMOX_LOG OPENAI_API_KEY PELMOX_API_KEY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
mkdir -p "$HOME" "$work/run" "$work/root"

start_fake() {  # $@ = fake_provider arguments
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  "$fake" --port 0 --loop "$@" > "$work/fake.out" &
  fake_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/fake.out" 2>/dev/null && break; sleep 0.05; done
  base=$(sed -n 's/.*listening on //p' "$work/fake.out")
}

everything="command = \"node\"
args = ['$peers/server-everything/dist/index.js', 'stdio']"
filesystem="command = \"node\"
args = ['$peers/server-filesystem/dist/index.js', '$work/root']"

config() {  # $@ = server sections
  printf '[llm]\napi_base = "%s"\napi_key = "bench"\nmodel = "bench"\n[agent]\nmax_iterations = 50\nautonomy = "yolo"\n' \
    "$base" > "$work/run/config.toml"
  for section in "$@"; do printf '%s\n' "$section" >> "$work/run/config.toml"; done
}

# Milliseconds from launch to the first model request, median of 5 runs.
to_first_request() {
  local samples=()
  for _ in 1 2 3 4 5; do
    rm -f "$work/run/.pelmox_tasks.json"
    local start
    start=$(date +%s.%N)
    (cd "$work/run" && "$pelmox" --task bench > "$work/task.out" 2>&1)
    local at
    at=$(grep -m1 'Agent loop iteration 1' "$work/task.out" | awk '{print $1}')
    samples+=("$(python3 -c "import datetime,sys; t=datetime.datetime.fromisoformat(sys.argv[1].replace('Z','+00:00')).timestamp(); print('%.1f' % ((t-float(sys.argv[2]))*1000))" "$at" "$start")")
  done
  printf '%s\n' "${samples[@]}" | sort -n | sed -n 3p
}

start_fake
config "[mcp_servers.everything]
$everything"
alone_everything=$(to_first_request)
config "[mcp_servers.files]
$filesystem"
alone_files=$(to_first_request)
config "[mcp_servers.everything]
$everything" "[mcp_servers.files]
$filesystem" "[mcp_servers.more]
$everything"
three=$(to_first_request)
slowest=$(awk -v a="$alone_everything" -v b="$alone_files" 'BEGIN{print (a > b) ? a : b}')
ratio=$(awk -v a="$three" -v b="$slowest" 'BEGIN{printf "%.2f", a / b}')

# Tool rounds: wall of a 10-round and a 1-round task, mean of hyperfine runs.
wall_ms() {  # $1 = rounds
  rm -f "$work/run/.pelmox_tasks.json"
  (cd "$work/run" && hyperfine -N --warmup 1 --runs 10 --prepare "rm -f $work/run/.pelmox_tasks.json" \
    --export-json "$work/h.json" "$pelmox --task bench" > /dev/null)
  jq -r '.results[0].mean * 1000' "$work/h.json"
}
mcp_script() {  # $1 = rounds, $2 = tool
  python3 -c "
import json, sys
n = int(sys.argv[1])
calls = [{'tool_calls': [{'name': sys.argv[2], 'arguments': {'message': 'round'}}]} for _ in range(n)]
print(json.dumps(calls + [{'text': 'done'}]))" "$1" "$2" > "$work/script$1.json"
}
# The scripted fake server (C++, answers at once) shows the client's own share of a round; the everything server
# adds node's handling of the call.
fake_server=$(cd "$build" && pwd)/fake_mcp_server
declare -A mcp shell own
for rounds in 1 10; do
  mcp_script "$rounds" mcp__everything__echo
  start_fake --script "$work/script$rounds.json"
  config "[mcp_servers.everything]
$everything"
  mcp[$rounds]=$(wall_ms "$rounds")
  if [ -x "$fake_server" ]; then
    mcp_script "$rounds" mcp__own__echo
    start_fake --script "$work/script$rounds.json"
    config "[mcp_servers.own]
command = '$fake_server'"
    own[$rounds]=$(wall_ms "$rounds")
  fi
  start_fake --tool-rounds "$rounds"
  config "[mcp_servers.everything]
$everything"
  shell[$rounds]=$(wall_ms "$rounds")
done
mcp_round=$(awk -v a="${mcp[10]}" -v b="${mcp[1]}" 'BEGIN{printf "%.2f", (a-b)/9}')
own_round=""
[ -x "$fake_server" ] && own_round=$(awk -v a="${own[10]}" -v b="${own[1]}" 'BEGIN{printf "%.2f", (a-b)/9}')
shell_round=$(awk -v a="${shell[10]}" -v b="${shell[1]}" 'BEGIN{printf "%.2f", (a-b)/9}')

printf '| start-up to first model request, everything server alone | %s ms | |\n' "$alone_everything"
printf '| start-up to first model request, filesystem server alone | %s ms | |\n' "$alone_files"
printf '| start-up to first model request, three npm servers | %s ms (%sx the slowest alone) | < 1.5x |\n' "$three" "$ratio"
printf '| one MCP `echo` round ((10 − 1) / 9) | %s ms | ≤ the shell round |\n' "$mcp_round"
[ -n "$own_round" ] && printf '| one MCP `echo` round, scripted C++ server (the client'"'"'s own share) | %s ms | |\n' "$own_round"
printf '| one `run_command echo` round ((10 − 1) / 9), same configuration | %s ms | |\n' "$shell_round"
