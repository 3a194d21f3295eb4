#!/usr/bin/env bash
# The soak: the service in a fresh directory behind an instant fake provider (tool rounds, streamed answers that
# end with the user message), driven by bench/soak.cpp for SOAK_MINUTES (default 10) with SOAK_TABS tabs over
# SOAK_TASKS tasks. Prints the driver's table and what the service logged at WARN or above; fails when the driver
# does. Every process started here is ended on the way out.
# Usage: bench/soak.sh <build dir> (with pelmox, fake_provider and soak built in it).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
minutes=${SOAK_MINUTES:-10}
tabs=${SOAK_TABS:-50}
tasks=${SOAK_TASKS:-20}
work=$(mktemp -d)

stop() {  # $1 = pid: TERM, then KILL after 5 s; reaped
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "${driver_pid:-}"
  stop "${service_pid:-}"
  stop "${fake_pid:-}"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$(dirname "$0")/lib.sh"
bench_env
mkdir -p "$work/run"

# Each run: a shell command, a file written, then a streamed answer that ends with the user message. The tool
# calls carry the message too, so the calls of one task differ from run to run as a model's would. Every reply
# reasons, so a digest asked for when a history is compacted (whichever reply it gets) is never empty.
cat > "$work/script.json" <<'JSON'
[
  {"reasoning": "look first", "echo_user": true,
   "tool_calls": [{"name": "run_command", "arguments": {"command": "echo {user}"}}]},
  {"reasoning": "write it down", "echo_user": true,
   "tool_calls": [{"name": "write_file", "arguments": {"path": "soak.txt", "content": "{user}"}}]},
  {"reasoning": "answer", "text": "All done: ", "echo_user": true,
   "usage": {"prompt_tokens": 100, "completion_tokens": 10, "total_tokens": 110}}
]
JSON
launch_fake "$build/fake_provider" --script "$work/script.json" --loop --no-record
[ -n "$base" ] || { echo "soak: the fake provider did not start" >&2; cat "$work/fake.out" >&2; exit 1; }

port=$(free_port 18600) || { echo "soak: no free port" >&2; exit 1; }

cat > "$work/run/config.toml" <<CONF
[llm]
api_base = "$base"
api_key = "soak"
model = "soak"

[server]
auto_open_browser = false
port = $port

[agent]
# A small history budget: the conversations reach their steady size (compacted again and again) within the
# first minute, so what grows after it is not them.
max_context_tokens = ${SOAK_CONTEXT_TOKENS:-2400}
CONF

(cd "$work/run" && PELMOX_LOG=warn exec "$build/pelmox" > "$work/service.log" 2>&1) &
service_pid=$!
wait_port "$port" || {
  echo "soak: the service did not start" >&2
  cat "$work/service.log" >&2
  exit 1
}

echo "soak: $minutes min, $tabs tabs over $tasks tasks; service pid $service_pid" >&2
status=0
"$build/soak" --port "$port" --pid "$service_pid" --minutes "$minutes" --tabs "$tabs" --tasks "$tasks" &
driver_pid=$!
wait "$driver_pid" || status=$?
driver_pid=""

pattern='Z +(WARN|ERROR) '
warnings=$(grep -c -E "$pattern" "$work/service.log" || true)
echo "service log: $warnings lines at WARN or above"
if [ "$warnings" -gt 0 ]; then
  # The same message at different times counts as one kind.
  grep -E "$pattern" "$work/service.log" | sed -E 's/^[^ ]+ +//' | sort | uniq -c | sort -rn | head -10
fi
kill -0 "$service_pid" 2>/dev/null || { echo "soak: the service had exited" >&2; status=1; }
exit "$status"
