#!/usr/bin/env bash
# Runs one Windows GoogleTest program under wine, once for all of its tests (a ctest test; see
# test_programs.cmake). Usage: run_windows_tests.sh <results dir> <emulator> <program> [args...]
#
# The console output goes to ctest and to <results dir>/<name>.log; GoogleTest's report to
# <results dir>/<name>.xml. The exit status is the program's.
#
# Address space layout randomisation is off for the program and everything it starts (setarch
# -R; children inherit it): wine as Debian packages it has no preloader to reserve the addresses
# a Windows process needs, and about one process start in a few thousand then failed because
# the kernel had put something at the address of the shared user data page ("failed to map the
# shared user data: c0000018"; CreateProcessW gives ERROR_INTERNAL_ERROR).
#
# Retry: should wine still fail to start the program itself, the run ends at once without a
# single byte of output. Such a run (no output, status not 0) is retried, at most twice, and each
# retry is announced in the log and listed in <results dir>/retries. A run that printed anything
# is never retried: its tests ran, and their verdict stands.
set -uo pipefail
results=$1
emulator=$2
program=$3
shift 3
name=$(basename "$program" .exe)
mkdir -p "$results"
log=$results/$name.log
xml=$results/$name.xml
# The program is a Windows program: it gets the report's path in drive Z:'s form.
xml_for_wine=Z:$xml

run=(setarch "$(uname -m)" -R)
[ -n "$emulator" ] && run+=("$emulator")

attempts=3
for ((attempt = 1; ; attempt++)); do
  rm -f "$xml"
  "${run[@]}" "$program" "--gtest_output=xml:$xml_for_wine" "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || [ -s "$log" ] || [ "$attempt" -ge "$attempts" ]; then
    break
  fi
  line="run_windows_tests.sh: $name exited with status $status without any output (wine did not start it); retrying, attempt $((attempt + 1)) of $attempts"
  echo "$line"
  echo "$line" >>"$results/retries"
done
if [ "$status" -ne 0 ] && [ ! -s "$log" ]; then
  echo "run_windows_tests.sh: $name exited with status $status without any output, $attempts times"
fi
exit "$status"
