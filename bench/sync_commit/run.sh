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
build=${1:-$root/build/release}
tool=$build/tools/qel_sync/qel-sync
[ -x "$tool" ] || die "no qel-sync at $tool: build the target qel-sync first"
need_hyperfine "$root"

isolate_git
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEL_HOME="$work/home"
quiet_log=$work/setup.log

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

# bench_case NAME FILES GOAL: a remote and two clones of it, "tool" and "plain", in $work/NAME,
# holding note.md and, when FILES is more than 1, FILES - 1 files in a tree; then the counts and
# the rounds.
bench_case() {
  local name=$1 dir=$work/$1 files=$2 goal=$3
  mkdir "$dir"
  quiet git init -q --bare "$dir/remote.git"
  quiet git clone -q "$dir/remote.git" "$dir/seed"
  echo start >"$dir/seed/note.md"
  [ "$files" -le 1 ] || make_tree "$dir/seed" $((files - 1))
  quiet git -C "$dir/seed" add -A
  quiet git -C "$dir/seed" -c user.name=bench -c user.email=bench@example.org commit -q -m start
  local branch
  branch=$(git -C "$dir/seed" symbolic-ref --short HEAD)
  quiet git -C "$dir/seed" push -q origin "$branch"
  for copy in tool plain; do
    quiet git clone -q "$dir/remote.git" "$dir/$copy"
    git -C "$dir/$copy" config user.name bench
    git -C "$dir/$copy" config user.email bench@example.org
  done
  echo "$name: $(git -C "$dir/tool" ls-files | wc -l) file(s) in the working copy"

  local tool_command="'$tool' -C '$dir/tool' sync --commit --message sync"
  local plain_command="sh '$here/plain_sync_commit.sh' '$dir/plain'"
  local tool_counted plain_counted
  tool_counted=$(count_processes "$dir/tool" "$tool_command")
  plain_counted=$(count_processes "$dir/plain" "$plain_command")
  echo "git processes: qel-sync $tool_counted, plain $plain_counted"

  local rounds=${ROUNDS:-5} round=1
  while [ "$round" -le "$rounds" ]; do
    if [ $((round % 2)) -eq 1 ]; then
      set -- --command-name tool --prepare "sh -c 'date +%s%N >> $dir/tool/note.md'" "$tool_command" \
        --command-name plain --prepare "sh -c 'date +%s%N >> $dir/plain/note.md'" "$plain_command"
    else
      set -- --command-name plain --prepare "sh -c 'date +%s%N >> $dir/plain/note.md'" "$plain_command" \
        --command-name tool --prepare "sh -c 'date +%s%N >> $dir/tool/note.md'" "$tool_command"
    fi
    echo "$name: round $round of $rounds"
    # shellcheck disable=SC2086 # HYPERFINE_OPTIONS is a list of options
    hyperfine -N --warmup 2 --runs "${RUNS:-20}" ${HYPERFINE_OPTIONS:-} \
      --export-csv "$dir/round-$round.csv" "$@"
    round=$((round + 1))
  done

  for csv in "$dir"/round-*.csv; do
    awk -F, '$1 == "tool" { p = $4 } $1 == "plain" { g = $4 }
             END { printf "%.4f %.1f %.1f\n", p / g, p * 1000, g * 1000 }' "$csv"
  done | sort -n | awk -v name="$name" -v goal="$goal" '
    { ratio[NR] = $1; printf "round: qel-sync %.1f ms, plain shell %.1f ms (median wall times), ratio %.3f\n", $2, $3, $1 }
    END {
      median = (NR % 2) ? ratio[(NR + 1) / 2] : (ratio[NR / 2] + ratio[NR / 2 + 1]) / 2
      printf "%s: ratio qel-sync/plain shell, median of %d rounds: %.3f (goal <= %s: %s)\n", name, NR,
        median, goal, (median <= goal + 0 ? "met" : "NOT met")
    }'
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
