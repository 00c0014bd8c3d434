#!/usr/bin/env bash
# Compares an idle `qel-sync sync --commit` (nothing changed here, nothing new on origin) with
# plain_sync.sh, the shell a person would write (`git pull --rebase -X theirs origin <branch> &&
# git push origin <branch>`), against a remote that answers each connection after DELAY
# (default 0.3) seconds: git's ext:: transport starts connect.sh, made here, which notes the
# connection, sleeps and starts the remote's git. Goals: at most 3 git processes and 1
# connection for the tool (the look at the working copy and the fetch; no push when origin has
# every commit), and the tool takes at most 0.6 times as long as the shell.
#
# Processes are git's trace2 "start" events, git's own children included (for the fetch and the
# push, `git remote-ext` here, where a local path would start upload-pack or receive-pack); the
# remote's own git, which runs on origin's side, is not counted (connect.sh unsets the trace).
# Connections are the lines connect.sh wrote during one run.
#
# Usage: bench/sync_idle/run.sh [build-dir]   (default build/release, with the target qel-sync
# built). Installs hyperfine when missing (scripts/setup bench). ROUNDS (default 5) rounds of
# RUNS (default 10) timed runs of each, the order swapped every round; the figure is the median
# of the rounds' ratios of the median wall times. HYPERFINE_OPTIONS adds options to every round.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
build=${1:-$root/build/release}
tool=$build/tools/qel_sync/qel-sync
[ -x "$tool" ] || die "no qel-sync at $tool: build the target qel-sync first"
need_hyperfine "$root"

isolate_git
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEL_HOME="$work/home"
quiet_log=$work/setup.log
delay=${DELAY:-0.3}

git init -q --bare -b main "$work/remote.git"
cat >"$work/connect.sh" <<SCRIPT
#!/bin/sh
# ext:: transport to $work/remote.git: one line per connection, then the remote's delay.
echo "\$1" >>'$work/connections'
sleep $delay
unset GIT_TRACE2_EVENT
exec git "\$1" '$work/remote.git'
SCRIPT
chmod +x "$work/connect.sh"
# In an ext:: command a space separates arguments; "% " is a space inside one.
url="ext::${work// /% }/connect.sh %s"

quiet git clone -q "$work/remote.git" "$work/seed"
echo start >"$work/seed/note.md"
quiet git -C "$work/seed" add note.md
quiet git -C "$work/seed" -c user.name=bench -c user.email=bench@example.org commit -q -m start
quiet git -C "$work/seed" push -q origin main
for copy in tool plain; do
  quiet git clone -q "$work/remote.git" "$work/$copy"
  git -C "$work/$copy" config user.name bench
  git -C "$work/$copy" config user.email bench@example.org
  git -C "$work/$copy" config protocol.ext.allow always
  git -C "$work/$copy" remote set-url origin "$url"
done
# Both have synced once through the slow remote: from here on every run is idle.
quiet "$tool" -C "$work/tool" sync --commit
quiet sh "$here/plain_sync.sh" "$work/plain" main
origin_before=$(git -C "$work/remote.git" rev-parse main)

tool_command="'$tool' -C '$work/tool' sync --commit"
plain_command="sh '$here/plain_sync.sh' '$work/plain' main"

# count COMMAND: "<processes> <started> <connections> <commands...>" of one run of COMMAND:
# every git process (git's own children included), those the command itself started (a trace2
# session id without a parent's before a "/"), the connections to origin.
count() {
  rm -f "$work/trace"
  : >"$work/connections"
  GIT_TRACE2_EVENT="$work/trace" sh -c "$1" >/dev/null
  printf '%s %s %s %s\n' "$(grep -c '"event":"start"' "$work/trace")" \
    "$(grep '"event":"start"' "$work/trace" | grep -vc '"sid":"[^"]*/')" \
    "$(wc -l <"$work/connections")" "$(trace_git_commands "$work/trace")"
}
tool_counts=$(count "$tool_command")
plain_counts=$(count "$plain_command")
read -r tool_processes tool_started tool_connections tool_commands <<<"$tool_counts"
read -r plain_processes plain_started plain_connections plain_commands <<<"$plain_counts"
echo "git processes: qel-sync $tool_processes ($tool_commands), plain $plain_processes ($plain_commands)"
echo "git processes the command started itself: qel-sync $tool_started, plain $plain_started"
echo "connections to origin: qel-sync $tool_connections, plain $plain_connections"
met() { [ "$1" -le 3 ] && [ "$2" -le 1 ] && echo met || echo "NOT met"; }
echo "qel-sync: $tool_started git processes started, $tool_processes with git's own children (its transport helper and the fetch's connectivity check), $tool_connections connection(s) (goal <= 3 and 1: $(met "$tool_started" "$tool_connections"))"

rounds=${ROUNDS:-5}
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2 == 1)); then
    set -- --command-name tool "$tool_command" --command-name plain "$plain_command"
  else
    set -- --command-name plain "$plain_command" --command-name tool "$tool_command"
  fi
  echo "round $round of $rounds"
  # shellcheck disable=SC2086 # HYPERFINE_OPTIONS is a list of options
  hyperfine -N --warmup 1 --runs "${RUNS:-10}" ${HYPERFINE_OPTIONS:-} \
    --export-csv "$work/round-$round.csv" "$@"
done

# An idle sync pushes nothing: had either moved origin's branch, the runs measured something else.
[ "$(git -C "$work/remote.git" rev-parse main)" = "$origin_before" ] ||
  die "origin's branch moved during the runs: they were not idle"

for csv in "$work"/round-*.csv; do
  awk -F, '$1 == "tool" { p = $4 } $1 == "plain" { g = $4 }
           END { printf "%.4f %.1f %.1f\n", p / g, p * 1000, g * 1000 }' "$csv"
done | sort -n | awk -v delay="$delay" '
  { ratio[NR] = $1; printf "round: qel-sync %.1f ms, plain shell %.1f ms (median wall times), ratio %.3f\n", $2, $3, $1 }
  END {
    median = (NR % 2) ? ratio[(NR + 1) / 2] : (ratio[NR / 2] + ratio[NR / 2 + 1]) / 2
    printf "idle sync, remote answering after %s s: ratio qel-sync/plain shell, median of %d rounds: %.3f (goal <= 0.6: %s)\n",
      delay, NR, median, (median <= 0.6 ? "met" : "NOT met")
  }'
