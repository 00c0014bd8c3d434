# shellcheck shell=bash
# What the scripts share; sourced, never run: . "$(dirname "$0")/lib.sh"
# It changes no option of the shell that sources it and runs nothing when sourced but the
# computation of qel_jobs.

# How many compile jobs a build runs: every core of the machine (QEL_JOBS overrides it, e.g. on
# a machine shared with others).
# shellcheck disable=SC2034 # used by the scripts that source this
qel_jobs=${QEL_JOBS:-$(nproc)}
# How many tests ctest runs at once: one a core, at most 6 (QEL_TEST_JOBS overrides it). Many
# tests start processes and threads; at 6 at once, under load, the release, debug and tsan
# tests passed 10, 5 and 5 runs in a row.
# shellcheck disable=SC2034
qel_test_jobs=${QEL_TEST_JOBS:-$((qel_jobs < 6 ? qel_jobs : 6))}

# die MESSAGE...: "<script>: MESSAGE" on standard error, and the script ends with status 1.
die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# quiet COMMAND...: runs COMMAND with both outputs in the file $quiet_log, replaced (appended to
# when quiet_append=1). When it fails, the file goes to standard error and the script ends with
# status 1, after "<script>: failed: COMMAND" when quiet_names_failure=1.
quiet() {
  local status=0
  if [ "${quiet_append:-0}" = 1 ]; then
    "$@" >>"${quiet_log:?}" 2>&1 || status=$?
  else
    "$@" >"${quiet_log:?}" 2>&1 || status=$?
  fi
  [ "$status" -eq 0 ] && return 0
  cat "$quiet_log" >&2
  [ "${quiet_names_failure:-0}" = 1 ] && die "failed: $*"
  exit 1
}

# isolate_git: git run from here on reads no configuration of the user's or the system's.
isolate_git() {
  export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
}

# remote_and_two_clones DIR NAME: a bare remote DIR/remote.git and two clones of it, DIR/a and
# DIR/b, each with the identity NAME <NAME@example.invalid> in its configuration. Clone a makes
# the first commit (empty) and pushes it before b is cloned, so both have the branch; the
# variable `branch` is set to its name. git's output goes through quiet.
remote_and_two_clones() {
  local dir=$1 name=$2
  quiet git init -q --bare "$dir/remote.git"
  quiet git clone -q "$dir/remote.git" "$dir/a"
  quiet git -C "$dir/a" config user.name "$name"
  quiet git -C "$dir/a" config user.email "$name@example.invalid"
  quiet git -C "$dir/a" commit -q --allow-empty -m first
  branch=$(git -C "$dir/a" symbolic-ref --short HEAD)
  quiet git -C "$dir/a" push -q origin "$branch"
  quiet git clone -q "$dir/remote.git" "$dir/b"
  quiet git -C "$dir/b" config user.name "$name"
  quiet git -C "$dir/b" config user.email "$name@example.invalid"
}

# need_hyperfine ROOT: installs hyperfine through ROOT/scripts/setup when it is missing (as root
# it runs apt-get; as another user setup prints the line to run, and the script ends).
need_hyperfine() {
  command -v hyperfine >/dev/null && return 0
  "$1/scripts/setup" bench || exit 1
}

# need_built PROGRAM TARGET: the script ends, saying so, when PROGRAM, which the target TARGET
# builds, is not there to run.
need_built() {
  [ -x "$1" ] || die "no ${1##*/} at $1: build the target $2 first"
}

# bench_tool ROOT [BUILD]: the build directory BUILD (default ROOT/build/release) in $build and
# its qel-sync in $tool; the script ends, saying so, when that is not built.
bench_tool() {
  build=${2:-$1/build/release}
  tool=$build/tools/qel_sync/qel-sync
  need_built "$tool" qel-sync
}

# bench_work_dir: what a benchmark runs in: git isolated (isolate_git), a fresh temporary
# directory $work, removed when the script ends (a script that sets an EXIT trap of its own
# removes it there), QEL_HOME inside it and quiet's log, $quiet_log, in it.
bench_work_dir() {
  isolate_git
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export QEL_HOME="$work/home"
  quiet_log=$work/setup.log
}

# hyperfine_rounds DIR TITLE WARMUP RUNS FIRST... -- SECOND...: ROUNDS (default 5) rounds of
# `hyperfine -N`, each timing RUNS runs, after WARMUP untimed ones, of two commands, FIRST and
# SECOND being the hyperfine arguments of each (--command-name NAME, --prepare, the command).
# FIRST runs first in odd rounds and SECOND in even ones, so that a change in the machine's load
# between the two commands of a round does not decide the result. "TITLEround N of ROUNDS"
# comes before round N, whose figures go to DIR/round-N.csv. HYPERFINE_OPTIONS adds options to
# every round.
hyperfine_rounds() {
  local dir=$1 title=$2 warmup=$3 runs=$4 rounds=${ROUNDS:-5} round
  shift 4
  local first=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    first+=("$1")
    shift
  done
  [ $# -gt 0 ] || die "hyperfine_rounds: no -- before the second command"
  shift
  local second=("$@")
  for ((round = 1; round <= rounds; round++)); do
    if ((round % 2 == 1)); then
      set -- "${first[@]}" "${second[@]}"
    else
      set -- "${second[@]}" "${first[@]}"
    fi
    echo "${title}round $round of $rounds"
    # shellcheck disable=SC2086 # HYPERFINE_OPTIONS is a list of options
    hyperfine -N --warmup "$warmup" --runs "$runs" ${HYPERFINE_OPTIONS:-} \
      --export-csv "$dir/round-$round.csv" "$@"
  done
}

# report_rounds DIR FIRST FIRST_LABEL SECOND SECOND_LABEL GOAL: the rounds of hyperfine_rounds
# in DIR, one line each, sorted by the ratio of the median wall time of the command named FIRST
# to that of SECOND: "round: FIRST_LABEL <ms> ms, SECOND_LABEL <ms> ms (median wall times),
# ratio <ratio>". Sets rounds_reported to their number, median_ratio to the median of their
# ratios (three decimals) and goal_verdict to "met" when that is at most GOAL, "NOT met"
# otherwise.
report_rounds() {
  local dir=$1 first_name=$2 first_label=$3 second_name=$4 second_label=$5 goal=$6
  local csv ratios summary
  # CSV columns: command,mean,stddev,median,...; seconds.
  ratios=$(for csv in "$dir"/round-*.csv; do
    awk -F, -v a="$first_name" -v b="$second_name" '$1 == a { p = $4 } $1 == b { g = $4 }
      END { printf "%.4f %.1f %.1f\n", p / g, p * 1000, g * 1000 }' "$csv"
  done | sort -n)
  awk -v a="$first_label" -v b="$second_label" \
    '{ printf "round: %s %.1f ms, %s %.1f ms (median wall times), ratio %.3f\n", a, $2, b, $3, $1 }' \
    <<<"$ratios"
  summary=$(awk -v goal="$goal" '{ ratio[NR] = $1 }
    END {
      median = (NR % 2) ? ratio[(NR + 1) / 2] : (ratio[NR / 2] + ratio[NR / 2 + 1]) / 2
      printf "%d %.3f %s\n", NR, median, (median <= goal + 0 ? "met" : "NOT met")
    }' <<<"$ratios")
  read -r rounds_reported median_ratio goal_verdict <<<"$summary"
}

# trace_git_commands FILE: the git command of each process whose start a trace2 event file
# (GIT_TRACE2_EVENT) holds, in order, on one line: "status stash fetch upload-pack ...".
trace_git_commands() {
  grep '"event":"start"' "$1" | sed -E 's/.*"argv":\["(.*)"\].*/\1/' | awk -F'","' '{
    # A command git starts by its own name ("git-upload-pack <path>") is that command.
    program = $1
    sub(/.*\//, "", program)
    if (program ~ /^git-/) { printf "%s%s", sep, substr(program, 5); sep = " "; next }
    for (i = 2; i <= NF; i++) {
      if ($i == "-C" || $i == "-c") { i++; continue }
      if ($i !~ /^-/) { printf "%s%s", sep, $i; sep = " "; break }
    }
  } END { print "" }'
}
