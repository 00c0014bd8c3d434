#!/bin/sh
# Compares the wall time of the round-trip program with plain_git_round_trip.sh, which issues
# the same git command lines from a shell. Goal: the program takes at most 1.05 times as long.
#
# Usage: bench/round_trip/run.sh [build-dir]   (default build/release; build the target
# sync_pull_push there first, e.g. with `cmake --build --preset release`). Needs hyperfine.
# ROUNDS (default 5) hyperfine rounds of RUNS (default 20) timed runs of each command, the order
# of the two swapped every round, so that a change in the machine's load between the two
# commands of one round does not decide the result; the figure is the median of the rounds'
# ratios of the median wall times. HYPERFINE_OPTIONS adds options to every round.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
program=$build/tests/sync_pull_push/sync_pull_push
if [ ! -x "$program" ]; then
  echo "no program at $program: build the target sync_pull_push in $build first" >&2
  exit 2
fi
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 2; }

# Neither command may read the developer's git configuration.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rounds=${ROUNDS:-5}
round=1
while [ "$round" -le "$rounds" ]; do
  # hyperfine -N splits a command into words as a shell would: quoted, a path may hold spaces.
  if [ $((round % 2)) -eq 1 ]; then
    set -- --command-name program "'$program'" \
      --command-name plain-git "sh '$here/plain_git_round_trip.sh'"
  else
    set -- --command-name plain-git "sh '$here/plain_git_round_trip.sh'" \
      --command-name program "'$program'"
  fi
  echo "round $round of $rounds"
  # shellcheck disable=SC2086 # HYPERFINE_OPTIONS is a list of options
  hyperfine -N --warmup 2 --runs "${RUNS:-20}" ${HYPERFINE_OPTIONS:-} \
    --export-csv "$work/round-$round.csv" "$@"
  round=$((round + 1))
done

# CSV columns: command,mean,stddev,median,...; seconds.
for csv in "$work"/round-*.csv; do
  awk -F, '$1 == "program" { p = $4 } $1 == "plain-git" { g = $4 }
           END { printf "%.4f %.1f %.1f\n", p / g, p * 1000, g * 1000 }' "$csv"
done | sort -n | awk '
  { ratio[NR] = $1; printf "round: program %.1f ms, plain git %.1f ms (median wall times), ratio %.3f\n", $2, $3, $1 }
  END {
    median = (NR % 2) ? ratio[(NR + 1) / 2] : (ratio[NR / 2] + ratio[NR / 2 + 1]) / 2
    printf "ratio program/plain git, median of %d rounds: %.3f (goal <= 1.05: %s)\n", NR, median,
      (median <= 1.05 ? "met" : "NOT met")
  }'
