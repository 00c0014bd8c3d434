#!/bin/sh
# Compares `qel-sync sync --commit` with plain_sync_commit.sh, the shell a person would write
# (add, commit when something is staged, pull --rebase -X theirs, push), on a remote on the
# local disk, one edited file per run. Goal: the tool takes at most 1.05 times as long. Also
# counts the git processes each starts (git's trace2 "start" events, git's own children
# included).
#
# Usage: bench/sync_commit/run.sh [build-dir]   (default build/release, with the target
# qel-sync built). Needs hyperfine. ROUNDS (default 5) rounds of RUNS (default 20) timed runs of
# each, the order swapped every round; the figure is the median of the rounds' ratios of the
# median wall times.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
tool=$build/tools/qel_sync/qel-sync
[ -x "$tool" ] || { echo "no qel-sync at $tool: build the target qel-sync first" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 2; }

export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEL_HOME="$work/home"
git init -q --bare "$work/remote.git"
for copy in tool plain; do
  git clone -q "$work/remote.git" "$work/$copy" 2>/dev/null
  git -C "$work/$copy" config user.name bench
  git -C "$work/$copy" config user.email bench@example.org
done
echo start >"$work/tool/note.md"
git -C "$work/tool" add note.md
git -C "$work/tool" commit -q -m start
git -C "$work/tool" push -q origin HEAD
git -C "$work/plain" pull -q origin "$(git -C "$work/tool" symbolic-ref --short HEAD)"
git -C "$work/plain" branch -q --set-upstream-to "origin/$(git -C "$work/tool" symbolic-ref --short HEAD)"

tool_command="'$tool' -C '$work/tool' sync --commit --message sync"
plain_command="sh '$here/plain_sync_commit.sh' '$work/plain'"

count_processes() {
  rm -f "$work/trace"
  echo "$2" >>"$work/$1/note.md"
  GIT_TRACE2_EVENT="$work/trace" sh -c "$3" >/dev/null
  grep -c '"event":"start"' "$work/trace"
}
echo "git processes: qel-sync $(count_processes tool one "$tool_command"), plain $(count_processes plain one "$plain_command")"

rounds=${ROUNDS:-5}
round=1
while [ "$round" -le "$rounds" ]; do
  if [ $((round % 2)) -eq 1 ]; then
    set -- --command-name tool --prepare "sh -c 'date +%s%N >> $work/tool/note.md'" "$tool_command" \
      --command-name plain --prepare "sh -c 'date +%s%N >> $work/plain/note.md'" "$plain_command"
  else
    set -- --command-name plain --prepare "sh -c 'date +%s%N >> $work/plain/note.md'" "$plain_command" \
      --command-name tool --prepare "sh -c 'date +%s%N >> $work/tool/note.md'" "$tool_command"
  fi
  echo "round $round of $rounds"
  # shellcheck disable=SC2086 # HYPERFINE_OPTIONS is a list of options
  hyperfine -N --warmup 2 --runs "${RUNS:-20}" ${HYPERFINE_OPTIONS:-} \
    --export-csv "$work/round-$round.csv" "$@"
  round=$((round + 1))
done

for csv in "$work"/round-*.csv; do
  awk -F, '$1 == "tool" { p = $4 } $1 == "plain" { g = $4 }
           END { printf "%.4f %.1f %.1f\n", p / g, p * 1000, g * 1000 }' "$csv"
done | sort -n | awk '
  { ratio[NR] = $1; printf "round: qel-sync %.1f ms, plain shell %.1f ms (median wall times), ratio %.3f\n", $2, $3, $1 }
  END {
    median = (NR % 2) ? ratio[(NR + 1) / 2] : (ratio[NR / 2] + ratio[NR / 2 + 1]) / 2
    printf "ratio qel-sync/plain shell, median of %d rounds: %.3f (goal <= 1.05: %s)\n", NR, median,
      (median <= 1.05 ? "met" : "NOT met")
  }'
