#!/usr/bin/env bash
# How the task store scales: a 10-round `pelmox --task` against the fake provider with an empty task file and with
# a generated 50 MB file of 100 tasks, in the same run (wall time, peak RSS), and the `task_list` reply with the
# 50 MB file (size, round trip). Usage: bench/store_scaling.sh <build dir>. Prints Markdown table rows.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
pelmox=$(cd "$build" && pwd)/pelmox
fake=$(cd "$build" && pwd)/fake_provider
work=$(mktemp -d)
trap 'kill ${fake_pid:-} ${service_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT

. "$root/bench/lib.sh"
bench_env
mkdir -p "$work/run" "$work/service"

python3 "$root/bench/gen_store.py" "$work/store50.json" --tasks 100 --mb 50
# The same store with no task active: the run starts a new task, as it does with an empty store, so the two differ
# only by the 100 stored tasks. The store as generated keeps its last task (0.5 MB of history) active.
sed '0,/"active_task_id":"[^"]*"/s//"active_task_id":""/' "$work/store50.json" > "$work/store50_new.json"
store_mb=$(awk -v b="$(stat -c %s "$work/store50.json")" 'BEGIN{printf "%.1f", b/1048576}')

launch_fake "$fake" --tool-rounds 10 --loop
printf '[llm]\napi_base = "%s"\napi_key = "bench"\nmodel = "bench"\n[agent]\nmax_iterations = 50\n' "$base" \
  > "$work/run/config.toml"

cd "$work/run"
hyperfine -N --warmup 2 --runs 15 \
  --prepare "rm -f $work/run/.pelmox_tasks.json" \
  --prepare "cp $work/store50_new.json $work/run/.pelmox_tasks.json" \
  --prepare "cp $work/store50.json $work/run/.pelmox_tasks.json" \
  --export-json "$work/scaling.json" -n empty -n store50-new-task -n store50-large-task \
  "$pelmox --task bench" "$pelmox --task bench" "$pelmox --task bench" > /dev/null
empty_ms=$(jq -r '.results[0].mean * 1000' "$work/scaling.json")
large_ms=$(jq -r '.results[1].mean * 1000' "$work/scaling.json")
active_ms=$(jq -r '.results[2].mean * 1000' "$work/scaling.json")

peak_rss() {  # MB of the maximum resident set of one 10-round run
  /usr/bin/time -v -o "$work/time.txt" "$pelmox" --task bench > /dev/null
  awk -F: '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$work/time.txt"
}
rm -f .pelmox_tasks.json
empty_rss=$(peak_rss)
cp "$work/store50_new.json" .pelmox_tasks.json
large_rss=$(peak_rss)
cp "$work/store50.json" .pelmox_tasks.json
active_rss=$(peak_rss)
# What the runs left behind must still be a whole store.
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert len(d["tasks"]) == 100' .pelmox_tasks.json
cd "$root"

# The task list of the large store, as a page asks for it.
port=$(free_port 18600)
printf '[llm]\napi_base = "%s"\napi_key = "bench"\nmodel = "bench"\n[server]\nauto_open_browser = false\nport = %s\n' \
  "$base" "$port" > "$work/service/config.toml"
cp "$work/store50.json" "$work/service/.pelmox_tasks.json"
(cd "$work/service" && PELMOX_LOG=warn exec "$pelmox" > /dev/null 2>&1) &
service_pid=$!
wait_port "$port" 20 || true  # the probe reports a service that never answered
read -r list_bytes list_ms < <(python3 "$root/bench/task_list_probe.py" "$port" 5)
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true

ratio=$(awk -v a="$large_ms" -v b="$empty_ms" 'BEGIN{printf "%.2f", a/b}')
printf '| `--task`, 10 tool rounds, empty store, wall | %.1f ms | |\n' "$empty_ms"
printf '| `--task`, 10 tool rounds, new task beside a %s MB store of 100 tasks, wall (ratio to empty) | %.1f ms (%sx) | ≤ 3x |\n' \
  "$store_mb" "$large_ms" "$ratio"
printf '| `--task`, 10 tool rounds, working on its 0.5 MB task in that store, wall | %.1f ms | |\n' "$active_ms"
printf '| `--task`, 10 tool rounds, peak RSS: empty store / new task / 0.5 MB task in the %s MB store | %s / %s / %s MB | < store + 20 MB |\n' \
  "$store_mb" "$empty_rss" "$large_rss" "$active_rss"
printf '| `task_list` with the %s MB store: reply size, round trip | %s bytes, %s ms | < 1 MB, < 100 ms |\n' \
  "$store_mb" "$list_bytes" "$list_ms"
