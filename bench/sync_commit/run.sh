#!/usr/bin/env bash
# Compares `qel-sync sync --commit` with plain_sync_commit.sh, the shell a person would write
# (add, commit when something is staged, pull --rebase -X theirs, push), on a remote on the
# local disk, one edited note per run, in two working copies:
#   small: the note alone; goal: the tool takes at most 1.05 times as long;
#   large: the note beside 4,300 files in 225 directories (about the size of git's own source
#          tree), made here; goal: at most 0.9 times as long.
# Also counts the git processes each starts (git's trace2 "start" events, git's own children
# included).
#
# Usage: bench/sync_commit/run.sh [build-dir]   (default build/release, with the target
# qel-sync built). Installs hyperfine when missing (scripts/setup bench). CASES (default
# "small large") chooses the working copies. ROUNDS (default 5) rounds of RUNS (default 20)
# timed runs of each, the order swapped every round; the figure is the median of the rounds'
# ratios of the median wall times. HYPERFINE_OPTIONS adds options to every round.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
bench_tool "$root" "${1:-}"
need_hyperfine "$root"
bench_work_dir

# make_tree DIR FILES: FILES files of 40 lines each (about 2.5 KB) spread evenly over DIR and a
# tree below it of 25 directories with 8 more in each.
make_tree() {
  for top in $(seq 0 24); do
    for below in $(seq 0 8); do
      if [ "$below" -eq 0 ]; then echo "$1/m$top"; else echo "$1/m$top/s$below"; fi
    done
  done | xargs mkdir -p
  awk -v root="$1" -v files="$2" 'BEGIN {
    for (i = 0; i < files; i++) {
      d = i % 226
      if (d == 0) dir = root
      else dir = root "/m" int((d - 1) / 9) ((d - 1) % 9 ? "/s" (d - 1) % 9 : "")
      file = dir "/f" i ".c"
      for (line = 0; line < 40; line++)
        printf "line %d of file %d: text about as long as a line of source code\n", line, i > file
      close(file)
    }
  }'
}

# bench_case NAME FILES GOAL: a remote and two clones of it in $work/NAME, a for the tool and b
# for the plain shell, holding note.md and, when FILES is more than 1, FILES - 1 files in a tree;
# then the counts and the rounds.
bench_case() {
  local name=$1 dir=$work/$1 files=$2 goal=$3
  mkdir "$dir"
  remote_and_two_clones "$dir" bench
  echo start >"$dir/a/note.md"
  [ "$files" -le 1 ] || make_tree "$dir/a" $((files - 1))
  quiet git -C "$dir/a" add -A
  quiet git -C "$dir/a" commit -q -m start
  quiet git -C "$dir/a" push -q origin "$branch"
  quiet git -C "$dir/b" pull -q --ff-only origin "$branch"
  echo "$name: $(git -C "$dir/a" ls-files | wc -l) file(s) in the working copy"

  local tool_command="'$tool' -C '$dir/a' sync --commit --message sync"
  local plain_command="sh '$here/plain_sync_commit.sh' '$dir/b'"
  local tool_counted plain_counted
  tool_counted=$(count_processes "$dir/a" "$tool_command")
  plain_counted=$(count_processes "$dir/b" "$plain_command")
  echo "git processes: qel-sync $tool_counted, plain $plain_counted"

  hyperfine_rounds "$dir" "$name: " 2 "${RUNS:-20}" \
    --command-name tool --prepare "sh -c 'date +%s%N >> $dir/a/note.md'" "$tool_command" \
    -- --command-name plain --prepare "sh -c 'date +%s%N >> $dir/b/note.md'" "$plain_command"
  report_rounds "$dir" tool qel-sync plain "plain shell" "$goal"
  echo "$name: ratio qel-sync/plain shell, median of $rounds_reported rounds: $median_ratio (goal <= $goal: $goal_verdict)"
}

# count_processes DIR COMMAND: "<count> (<their git commands>)" of the git processes one run of
# COMMAND starts after an edit of DIR/note.md. The line is new each time: were it the line the
# other side pushed, the pull would find the edit on origin already and nothing would go out.
count_processes() {
  rm -f "$work/trace"
  echo "count $(date +%s%N)" >>"$1/note.md"
  GIT_TRACE2_EVENT="$work/trace" sh -c "$2" >/dev/null
  echo "$(grep -c '"event":"start"' "$work/trace") ($(trace_git_commands "$work/trace"))"
}

for case_name in ${CASES:-small large}; do
  case $case_name in
    small) bench_case small 1 1.05 ;;
    large) bench_case large 4300 0.9 ;;
    *) die "unknown case '$case_name' in CASES: small, large" ;;
  esac
done
