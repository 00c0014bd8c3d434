#!/usr/bin/env bash
# Compares the wall time of the round-trip program with plain_git_round_trip.sh, which issues
# the same git command lines from a shell. Goal: the program takes at most 1.05 times as long.
#
# Usage: bench/round_trip/run.sh [build-dir]   (default build/release; build the target
# sync_pull_push there first, e.g. with `cmake --build --preset release`). Installs hyperfine
# when missing (scripts/setup bench).
# ROUNDS (default 5) hyperfine rounds of RUNS (default 20) timed runs of each command, the order
# of the two swapped every round, so that a change in the machine's load between the two
# commands of one round does not decide the result; the figure is the median of the rounds'
# ratios of the median wall times. HYPERFINE_OPTIONS adds options to every round.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
build=${1:-$root/build/release}
program=$build/tests/sync_pull_push/sync_pull_push
need_built "$program" sync_pull_push
need_hyperfine "$root"

# Neither command may read the developer's git configuration.
bench_work_dir

# hyperfine -N splits a command into words as a shell would: quoted, a path may hold spaces.
hyperfine_rounds "$work" "" 2 "${RUNS:-20}" --command-name program "'$program'" \
  -- --command-name plain-git "sh '$here/plain_git_round_trip.sh'"
report_rounds "$work" program program plain-git "plain git" 1.05
echo "ratio program/plain git, median of $rounds_reported rounds: $median_ratio (goal <= 1.05: $goal_verdict)"
