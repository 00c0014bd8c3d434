#!/bin/sh
# Compares the wall time of the round-trip program with plain_git_round_trip.sh, which issues
# the same git command lines from a shell. Goal: the program takes at most 1.05 times as long.
# Usage: bench/round_trip/run.sh [build-dir]   (default build/release; build the target
# sync_pull_push there first, e.g. with `cmake --build --preset release`). Needs hyperfine.
# Extra hyperfine options can be given in HYPERFINE_OPTIONS (e.g. "--runs 50").
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
program=$build/tests/sync_pull_push/sync_pull_push
if [ ! -x "$program" ]; then
  echo "no program at $program: build the target sync_pull_push in $build first" >&2
  exit 2
fi
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 2; }

# Neither run may read the developer's git configuration.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
results=$(mktemp)
trap 'rm -f "$results"' EXIT

# shellcheck disable=SC2086 # HYPERFINE_OPTIONS is a list of options
hyperfine -N --warmup 3 --runs 30 ${HYPERFINE_OPTIONS:-} --export-csv "$results" \
  --command-name program "$program" \
  --command-name plain-git "sh $here/plain_git_round_trip.sh"

# Ratio of the mean wall times, program / plain git (CSV: command,mean,stddev,...; seconds).
awk -F, '
  $1 == "program" { program = $2; program_sd = $3 }
  $1 == "plain-git" { plain = $2; plain_sd = $3 }
  END {
    ratio = program / plain
    printf "program %.1f ms +- %.1f, plain git %.1f ms +- %.1f: ratio %.3f (goal <= 1.05: %s)\n",
      program * 1000, program_sd * 1000, plain * 1000, plain_sd * 1000, ratio,
      (ratio <= 1.05 ? "met" : "NOT met")
  }' "$results"
