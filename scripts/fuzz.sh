#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a set time each, one after the other.
# Usage: scripts/fuzz.sh <build dir> <seconds per target> [target ...]
# Each target starts from its seeds in fuzz/corpus/<target>/ (crash inputs kept there run first, as regression
# checks) and grows a working corpus in <build dir>/corpus/<target>/ that later runs start from too. A crash,
# leak, time-out or memory blow-up fails the run; its input is left in <build dir>/crashes/. The executions of each
# target are written as a Markdown table to <build dir>/fuzz.md.
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
shift 2 || true
root=$(cd "$(dirname "$0")/.." && pwd)
bins=$(cd "$build/fuzz" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bins"/*_fuzz; do targets+=("$(basename "$f")"); done
fi
mkdir -p "$build/crashes"
table="$build/fuzz.md"
printf '| target | seconds | executions | executions/s | corpus | result |\n|---|---|---|---|---|---|\n' > "$table"
failed=()
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$t"
  work="$build/corpus/$t"
  mkdir -p "$work" "$seeds"
  log="$build/crashes/$t.log"
  echo "fuzz: $t for ${seconds}s"
  status=ok
  dict=(); [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  # -timeout: one input taking this long is a hang; -rss_limit_mb: a blow-up is a failure, not a dead machine.
  if ! "$bins/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" "${dict[@]}" "$work" "$seeds" > "$log" 2>&1; then
    status=FAILED
    failed+=("$t")
    tail -n 40 "$log"
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  count=$(find "$work" -type f | wc -l)
  printf '| %s | %s | %s | %s | %s | %s |\n' "$t" "$seconds" "${execs:-?}" "${rate:-?}" "$count" "$status" >> "$table"
done
cat "$table"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs and logs in $build/crashes/)" >&2
  exit 1
fi
