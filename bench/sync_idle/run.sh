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
bench_tool "$root" "${1:-}"
need_hyperfine "$root"
bench_work_dir
delay=${DELAY:-0.3}

# The remote, and working copies a for the tool and b for the plain shell.
remote_and_two_clones "$work" bench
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

for copy in a b; do
  git -C "$work/$copy" config protocol.ext.allow always
  git -C "$work/$copy" remote set-url origin "$url"
done
# Both have synced once through the slow remote: from here on every run is idle.
quiet "$tool" -C "$work/a" sync --commit
quiet sh "$here/plain_sync.sh" "$work/b" "$branch"
origin_before=$(git -C "$work/remote.git" rev-parse "$branch")

tool_command="'$tool' -C '$work/a' sync --commit"
plain_command="sh '$here/plain_sync.sh' '$work/b' '$branch'"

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

hyperfine_rounds "$work" "" 1 "${RUNS:-10}" --command-name tool "$tool_command" \
  -- --command-name plain "$plain_command"

# An idle sync pushes nothing: had either moved origin's branch, the runs measured something else.
[ "$(git -C "$work/remote.git" rev-parse "$branch")" = "$origin_before" ] ||
  die "origin's branch moved during the runs: they were not idle"

report_rounds "$work" tool qel-sync plain "plain shell" 0.6
echo "idle sync, remote answering after $delay s: ratio qel-sync/plain shell, median of $rounds_reported rounds: $median_ratio (goal <= 0.6: $goal_verdict)"
