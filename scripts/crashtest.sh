#!/usr/bin/env bash
# Crash loop: kills the real service with SIGKILL at random moments while it saves its files, and checks after
# every kill that each file parses and holds either its content from before the save or the content the save
# meant to write; then starts the next round's service on whatever state the kill left behind.
#
#   scripts/crashtest.sh [BUILD_DIR]     (default build-asan; needs pelmox and fake_provider built there)
#   ROUNDS=N (default 1000)   SEED=N (default random; printed, so a run can be replayed)   KEEP=1 keeps the files
#
# Three kinds of save, taken in turn:
# - the task file, through task_rename (its new bytes are known in advance: only the name changes) or through a
#   chat with the fake provider (the reply's timestamps are not known in advance, so the file is checked as
#   JSON: every other task unchanged, and the chatted task's conversation is the old one followed by a prefix of
#   the messages that run adds);
# - config.toml, through set_tovira (the new bytes are the old ones with the base_api line changed);
# - a capability manifest, through a chat whose model calls add_capability (the new manifest is the old one with
#   its marker argument changed; its backup, the manifest before, is checked the same way).
# In half the rounds the kill delay is drawn from the stretch of time in which the save happens, measured once per
# kind at the start; in the other half the tab watches for the save to begin (its temporary file appears) and
# kills 0 to 2 ms later, since a save itself lasts about a millisecond. A kill during a save can be told by the
# temporary file it leaves; the summary counts those per kind.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build-asan}" && pwd)"
pelmox="$build/pelmox"
fake="$build/fake_provider"
client="$root/scripts/crashtest_client.mjs"
ROUNDS="${ROUNDS:-1000}"
SEED="${SEED:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}"
RANDOM="$SEED"
for tool in "$pelmox" "$fake"; do
  [ -x "$tool" ] || { echo "crashtest: $tool is missing (build it first)" >&2; exit 2; }
done
for cmd in node jq python3 cmp; do
  command -v "$cmd" >/dev/null || { echo "crashtest: $cmd is needed" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/pelmox-crash.XXXXXX")"
run="$work/run"      # the service's working directory
home="$work/home"
state="$work/state"  # the known content of each file
mkdir -p "$run" "$home" "$state"
service_pid=""
fake_pid=""
failures=0

stop_pid() {  # PID SIGNAL: ends one process of ours and reaps it
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill "-$2" "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
cleanup() {
  stop_pid "$service_pid" KILL
  stop_pid "$fake_pid" TERM
  if [ "$failures" -eq 0 ] && [ -z "${KEEP:-}" ]; then rm -rf "$work"; else echo "crashtest: files kept in $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "crashtest: SEED=$SEED ROUNDS=$ROUNDS build=$build"

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}
service_port="$(free_port)"
fake_port="$(free_port)"

# Random numbers from bash's generator, seeded by SEED.
rand() {  # N: 0..N-1
  echo $(( ((RANDOM << 15) | RANDOM) % $1 ))
}

die() {
  echo "crashtest: $*" >&2
  failures=$((failures + 1))
  exit 1
}

wait_for_line() {  # FILE TEXT PID SECONDS
  local deadline=$((SECONDS + $4))
  while ! grep -qF "$2" "$1" 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || return 1
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# The fake provider, serving the replies of one round from a script file; always on the same port, which
# config.toml names.
start_fake() {  # SCRIPT_FILE
  stop_pid "$fake_pid" TERM
  rm -f "$work/fake.log"
  "$fake" --port "$fake_port" --script "$1" >"$work/fake.log" 2>&1 &
  fake_pid=$!
  wait_for_line "$work/fake.log" "listening on" "$fake_pid" 30 || die "fake provider did not start: $(cat "$work/fake.log")"
}

# The service on the state the last round left behind.
start_service() {
  rm -f "$work/service.log"  # so that the wait below cannot read the last round's log
  (cd "$run" && HOME="$home" NO_COLOR=1 ASAN_OPTIONS=detect_leaks=0 exec "$pelmox" --autonomy yolo \
     >"$work/service.log" 2>&1 </dev/null) &
  service_pid=$!
  wait_for_line "$work/service.log" "pelmox::server: listening on" "$service_pid" 60 ||
    die "the service did not start on the state left behind:"$'\n'"$(cat "$work/service.log")"
}

tab() {  # MESSAGE_JSON MODE ARG [TYPE]: the browser tab of scripts/crashtest_client.mjs
  node "$client" "$service_port" "$service_pid" "$@"
}

# Replies of the fake provider. A long reply makes the task file grow round by round.
padding="$(head -c 6000 /dev/zero | tr '\0' 'x')"
chat_script() {  # MARKER
  jq -n --arg text "reply $1 $padding" '[{text: $text}]'
}
capability_script() {  # MARKER
  jq -n --arg m "$1" --arg pad "${padding:0:3000}" \
    '[{tool_calls: [{name: "add_capability", arguments: {name: "crashcap", command: "true", args: [$m, $pad]}}]},
      {text: "ok"}]'
}

tasks="$run/.pelmox_tasks.json"
config="$run/config.toml"
manifest="$run/plugins/crashcap.toml"
backup="$run/plugins/crashcap.toml.bak"

stamp() { stat -c '%i:%s:%.9Y' "$1" 2>/dev/null || echo absent; }
valid_toml() { python3 -c 'import sys,tomllib; tomllib.load(open(sys.argv[1],"rb"))' "$1" 2>/dev/null; }
# Byte for byte one of the given files ("absent" stands for no file).
one_of() {  # FILE CANDIDATE...
  local file="$1" c
  shift
  for c in "$@"; do
    if [ "$c" = absent ]; then [ -e "$file" ] || return 0
    elif [ -e "$file" ] && cmp -s "$file" "$c"; then return 0; fi
  done
  return 1
}
# The task file after a chat with task T: every other task, the active id and T's other fields unchanged, and
# T's conversation the old one followed by a prefix of the messages the run adds (ROLES, with the user's text
# and the final answer known).
chat_state_ok() {  # OLD NEW TASK_ID USER_TEXT ROLES_JSON FINAL_TEXT
  jq -e --slurpfile o "$1" --arg t "$3" --arg u "$4" --argjson roles "$5" --arg final "$6" '
    def one: .tasks[] | select(.id == $t);
    $o[0] as $old
    | (one.context) as $c | ($old | one.context) as $oc | ($oc.messages | length) as $n
    | ($c.messages[$n:]) as $extra
    | .active_task_id == $old.active_task_id
      and ([.tasks[] | select(.id != $t)] == [$old.tasks[] | select(.id != $t)])
      and ([.tasks[].id] == [$old.tasks[].id])
      and ((one | del(.context)) == ($old | one | del(.context)))
      and ($c.messages[:$n] == $oc.messages) and ($c.timestamps[:$n] == $oc.timestamps)
      and (($c.messages | length) == ($c.timestamps | length)) and ($c.max_tokens == $oc.max_tokens)
      and (($extra | map(.role)) == $roles[:($extra | length)])
      and ($extra | all(.role != "user" or .content == $u))
      and (($extra | length) < ($roles | length) or ($extra[-1].content == $final))
  ' "$2" >/dev/null 2>&1
}
remember() { cp -p "$1" "$state/$2" 2>/dev/null || rm -f "$state/$2"; }
known() { [ -e "$state/$1" ] && echo "$state/$1" || echo absent; }

# config.toml, padded with comments so that rewriting it takes a measurable time, and private, as a file with
# keys in it would be (its mode must survive every rewrite).
{
  printf '# crash loop configuration\n'
  for i in $(seq 1 3000); do printf '# padding line %05d so that the write-back has some bytes to write\n' "$i"; done
  printf '[llm]\napi_base = "http://127.0.0.1:%s/v1"\napi_key = "sk-test"\nmodel = "fake-model"\n\n' "$fake_port"
  printf '[server]\nauto_open_browser = false\nport = %s\n\n' "$service_port"
  printf '[agent]\nmax_context_tokens = 100000000\n\n[plugins]\ndir = "plugins"\n\n'
  printf '[tovira]\nbase_api = "http://127.0.0.1:9/r000000"\n'
} >"$config"
chmod 600 "$config"
remember "$config" config

# ---- calibration: one save of each kind, not killed, timed; it also checks the predicted new content --------
declare -A window_from window_to
measure() {  # NAME MESSAGE FILE TYPE: sets window_from/to[NAME] (microseconds after the message)
  local out first last span
  out="$(tab "$2" measure "$3" "$4")" || die "measuring the $1 save failed"
  first="${out% *}"
  last="${out#* }"
  span=$((last - first))
  # Margins for the jitter from one start to the next: half the span or a tenth of the time, whichever is more.
  local before=$(( (span / 2 > first / 10 ? span / 2 : first / 10) + 2000 ))
  local after=$(( (span / 4 > last / 10 ? span / 4 : last / 10) + 2000 ))
  window_from[$1]=$(( first > before ? first - before : 0 ))
  window_to[$1]=$(( last + after ))
  echo "crashtest: $1 save: first change after ${first} us, last after ${last} us; kills drawn from" \
       "${window_from[$1]}..${window_to[$1]} us"
}

start_service
measure create '{"type":"task_create","name":"crash-r000000"}' "$tasks" task_created
chat_task="$(jq -r '.active_task_id' "$tasks")"
measure create '{"type":"task_create","name":"capability-task"}' "$tasks" task_created
cap_task="$(jq -r '.active_task_id' "$tasks")"
stop_pid "$service_pid" KILL
remember "$tasks" tasks

chat_script r000000 >"$work/script.json"
start_fake "$work/script.json"
start_service
measure chat "$(jq -nc --arg t "$chat_task" '{type: "chat", message: "chat r000000", task_id: $t}')" \
  "$tasks" done
chat_state_ok "$state/tasks" "$tasks" "$chat_task" "chat r000000" '["user","assistant"]' "reply r000000 $padding" ||
  die "the first chat left a task file that is not the expected one"
remember "$tasks" tasks
measure rename "$(jq -nc --arg t "$chat_task" '{type: "task_rename", id: $t, name: "crash-r000001"}')" \
  "$tasks" task_renamed
sed 's/"name":"crash-r000000"/"name":"crash-r000001"/' "$state/tasks" >"$state/tasks.new"
cmp -s "$tasks" "$state/tasks.new" || die "the renamed task file is not the old one with the new name"
remember "$tasks" tasks
measure config '{"type":"set_tovira","base_api":"http://127.0.0.1:9/r000001"}' "$config" info
stop_pid "$service_pid" KILL
sed 's|^base_api = "http://127.0.0.1:9/r000000"$|base_api = "http://127.0.0.1:9/r000001"|' "$state/config" \
  >"$state/config.new"
cmp -s "$config" "$state/config.new" || die "config.toml is not the old one with the new base_api"
[ "$(stat -c %a "$config")" = 600 ] || die "config.toml lost its mode 600"
remember "$config" config
for m in r000001 r000002; do
  capability_script "$m" >"$work/script.json"
  start_fake "$work/script.json"
  start_service
  measure manifest "$(jq -nc --arg t "$cap_task" --arg m "$m" '{type: "chat", message: ("add " + $m), task_id: $t}')" \
    "$manifest" done
  stop_pid "$service_pid" KILL
done
grep -q '"r000002"' "$manifest" && valid_toml "$manifest" || die "the manifest was not written as expected"
grep -q '"r000001"' "$backup" || die "the manifest's backup is not the manifest before"
remember "$tasks" tasks
remember "$manifest" manifest
remember "$backup" backup
rename_marker=r000001
config_marker=r000001
manifest_marker=r000002

# ---- the loop ----------------------------------------------------------------------------------------------
declare -A kills_before kills_during kills_after
kinds=(rename chat config manifest)
declare -A label=([rename]="task file (rename)" [chat]="task file (chat)" [config]=config.toml [manifest]=manifest)
for k in "${kinds[@]}"; do kills_before[$k]=0; kills_during[$k]=0; kills_after[$k]=0; done
loop_start=$SECONDS

fail() {  # ROUND KIND DELAY MESSAGE: keeps the evidence and goes on from what is on disk
  failures=$((failures + 1))
  local keep="$work/failure-$1"
  mkdir -p "$keep"
  cp -a "$run/." "$keep/" 2>/dev/null
  cp "$work/service.log" "$keep/service.log" 2>/dev/null
  echo "crashtest: FAIL round $1 ($2, kill after $3 us, SEED=$SEED): $4 (files in $keep)" >&2
}

for ((round = 1; round <= ROUNDS; round++)); do
  marker="$(printf 'r%06d' $((round + 2)))"
  case $((round % 3)) in
    1) if [ "$(rand 2)" = 0 ]; then kind=rename; else kind=chat; fi ;;
    2) kind=config ;;
    0) kind=manifest ;;
  esac
  case "$kind" in
    rename)
      target="$tasks"
      message="$(jq -nc --arg t "$chat_task" --arg n "crash-$marker" '{type: "task_rename", id: $t, name: $n}')"
      [ "$(grep -o "\"name\":\"crash-$rename_marker\"" "$state/tasks" | wc -l)" = 1 ] ||
        die "the task name is not unique in the task file"
      sed "s/\"name\":\"crash-$rename_marker\"/\"name\":\"crash-$marker\"/" "$state/tasks" >"$state/tasks.new"
      ;;
    chat)
      target="$tasks"
      chat_script "$marker" >"$work/script.json"
      start_fake "$work/script.json"
      message="$(jq -nc --arg t "$chat_task" --arg m "chat $marker" '{type: "chat", message: $m, task_id: $t}')"
      ;;
    config)
      target="$config"
      message="$(jq -nc --arg b "http://127.0.0.1:9/$marker" '{type: "set_tovira", base_api: $b}')"
      sed "s|^base_api = \"http://127.0.0.1:9/$config_marker\"\$|base_api = \"http://127.0.0.1:9/$marker\"|" \
        "$state/config" >"$state/config.new"
      ;;
    manifest)
      target="$manifest"
      capability_script "$marker" >"$work/script.json"
      start_fake "$work/script.json"
      message="$(jq -nc --arg t "$cap_task" --arg m "add $marker" '{type: "chat", message: $m, task_id: $t}')"
      sed "s/\"$manifest_marker\"/\"$marker\"/" "$state/manifest" >"$state/manifest.new"
      ;;
  esac
  tmp_before="$(stamp "$target.tmp")"

  start_service
  if [ "$(rand 2)" = 0 ]; then
    from=${window_from[$kind]}
    to=${window_to[$kind]}
    delay=$((from + $(rand $((to - from + 1)))))
    achieved="$(tab "$message" kill "$delay")" || fail "$round" "$kind" "$delay" "the tab failed"
  else
    delay="$(rand 2001)"
    achieved="$(tab "$message" armed "$delay" "$target")" ||
      fail "$round" "$kind" "save + $delay" "the tab failed"
  fi
  stop_pid "$service_pid" KILL  # already killed by the tab, unless the tab failed
  service_pid=""

  # Which moment the kill hit: a temporary file created or rewritten and left behind means during the save.
  moment=after
  [ "$(stamp "$target.tmp")" != "$tmp_before" ] && [ -e "$target.tmp" ] && moment=during
  ok=true
  why=""
  case "$kind" in
    rename)
      if one_of "$tasks" "$state/tasks"; then [ $moment = during ] || moment=before
      elif one_of "$tasks" "$state/tasks.new"; then rename_marker="$marker"
      else ok=false; why="the task file is neither the old nor the renamed one"; fi
      ;;
    chat)
      if ! jq -e . "$tasks" >/dev/null 2>&1; then ok=false; why="the task file does not parse"
      elif one_of "$tasks" "$state/tasks"; then [ $moment = during ] || moment=before
      elif ! chat_state_ok "$state/tasks" "$tasks" "$chat_task" "chat $marker" '["user","assistant"]' \
             "reply $marker $padding"; then
        ok=false; why="the task file holds neither the old tasks nor the old ones with this chat added"
      fi
      ;;
    config)
      if ! valid_toml "$config"; then ok=false; why="config.toml does not parse"
      elif one_of "$config" "$state/config"; then [ $moment = during ] || moment=before
      elif one_of "$config" "$state/config.new"; then config_marker="$marker"
      else ok=false; why="config.toml is neither the old nor the new content"; fi
      [ "$(stat -c %a "$config")" = 600 ] || { ok=false; why="config.toml lost its mode 600"; }
      ;;
    manifest)
      if ! valid_toml "$manifest"; then ok=false; why="the manifest does not parse"
      elif one_of "$manifest" "$state/manifest"; then
        [ $moment = during ] || moment=before
        # The backup is written first: it may already hold the manifest it keeps.
        one_of "$backup" "$(known backup)" "$state/manifest" || { ok=false; why="the backup is not a known one"; }
      elif one_of "$manifest" "$state/manifest.new"; then
        manifest_marker="$marker"
        one_of "$backup" "$state/manifest" || { ok=false; why="the backup is not the manifest before"; }
      else ok=false; why="the manifest is neither the old nor the new content"; fi
      # The run also saves the task file along the way.
      if ! one_of "$tasks" "$state/tasks" &&
         ! chat_state_ok "$state/tasks" "$tasks" "$cap_task" "add $marker" '["user","assistant","tool","assistant"]' ok
      then ok=false; why="${why:+$why; }the task file is not a state of this run"; fi
      ;;
  esac
  # A fault found by the sanitizers ends the service before the kill; its report is in the log.
  if grep -qE 'Sanitizer|runtime error:' "$work/service.log"; then
    ok=false; why="${why:+$why; }the service reported a sanitizer error"
  fi
  # The other files are untouched by this kind of save.
  [ "$kind" = config ] || one_of "$config" "$state/config" || { ok=false; why="${why:+$why; }config.toml changed"; }
  [ "$kind" = manifest ] || one_of "$manifest" "$state/manifest" || { ok=false; why="${why:+$why; }manifest changed"; }
  case "$kind" in rename|chat|manifest) ;; *)
    one_of "$tasks" "$state/tasks" || { ok=false; why="${why:+$why; }the task file changed"; } ;;
  esac

  if $ok; then
    case $moment in
      before) kills_before[$kind]=$((kills_before[$kind] + 1)) ;;
      during) kills_during[$kind]=$((kills_during[$kind] + 1)) ;;
      after) kills_after[$kind]=$((kills_after[$kind] + 1)) ;;
    esac
  else
    fail "$round" "$kind" "${achieved:-$delay}" "$why"
  fi
  # The next round starts from what is on disk now, stray temporary files included.
  remember "$tasks" tasks
  remember "$config" config
  remember "$manifest" manifest
  remember "$backup" backup
  [ $((round % 50)) = 0 ] && echo "crashtest: $round rounds, $failures failures, $((SECONDS - loop_start)) s"
done
# The state left by the last kill must still start.
start_service
stop_pid "$service_pid" KILL
service_pid=""

echo "crashtest: SEED=$SEED, $ROUNDS rounds in $((SECONDS - loop_start)) s"
printf 'crashtest: %-20s %8s %8s %8s\n' "kills during a save:" before during after
for k in "${kinds[@]}"; do
  printf 'crashtest:   %-18s %8d %8d %8d\n' "${label[$k]}" "${kills_before[$k]}" "${kills_during[$k]}" "${kills_after[$k]}"
done
echo "crashtest: failures: $failures"
[ "$failures" -eq 0 ]
