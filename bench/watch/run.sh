#!/usr/bin/env bash
# Measures `qel-sync watch` on a remote on the local disk:
#   1. latency: from a file's last write to the remote's branch having it, minus the settle
#      time, against `qel-sync sync --commit` of the same edit run alone (a clone of its own
#      of the same remote, so each pulls the other's commit and pushes its own), alternating,
#      ROUNDS (default 20) of each; the figure is the ratio of the medians
#      (goal: at most 1.1);
#   2. the CPU an idle watch uses in IDLE (default 60) seconds on a working copy of 10,000 files
#      in 1,000 directories, summed over its threads from /proc (schedstat, in ns), and how often
#      it woke (context switches; goal: under 10 ms, no wake-up without events);
#   3. that watch's resident memory (VmRSS, and VmHWM: the peak; goal: under 10 MiB);
#   4. the commits a burst of 1,000 writes to 100 files makes (goal: 1).
# Linux only (/proc, inotify). Usage: bench/watch/run.sh [build-dir]   (default build/release,
# with the target qel-sync built).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
bench_tool "$root" "${1:-}"
bench_work_dir
watcher=
cleanup() {
  if [ -n "$watcher" ]; then
    kill -TERM "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
settle_ms=500
rounds=${ROUNDS:-20}
idle=${IDLE:-60}

now_ns() { date +%s%N; }

# A bare remote "<name>/remote.git" and clones of it: "<name>/a", watched, and "<name>/b", synced
# alone.
make_remote() {
  mkdir "$work/$1"
  remote_and_two_clones "$work/$1" bench
}

# The remote's branch, read without starting a process (git keeps it in a loose ref here).
remote_ref() {
  local ref
  read -r ref <"$work/$1/remote.git/refs/heads/$branch" || true
  printf '%s' "$ref"
}

# A FIFO no one writes to: a read of it with a time limit pauses without starting a process.
mkfifo "$work/tick"
exec {tick}<>"$work/tick"

# Waits until the remote's branch moves from $2, looking every millisecond (a loop that never
# paused would take a core from the watch on a small machine); after 60 s the watch's log goes to
# standard error and the script ends.
wait_for_push() {
  local deadline=$((SECONDS + 60))
  while [ "$(remote_ref "$1")" = "$2" ]; do
    if ((SECONDS > deadline)); then
      echo "the remote's branch did not move in 60 s; the watch's log:" >&2
      cat "$work/$1.log" >&2
      exit 1
    fi
    read -r -t 0.001 -u "$tick" _ || true
  done
}

start_watch() {
  "$tool" -C "$work/$1/a" watch --settle "${settle_ms}ms" --pull-every 1h 2>"$work/$1.log" &
  watcher=$!
  until grep -q " start: " "$work/$1.log" 2>/dev/null; do
    if ! kill -0 "$watcher" 2>/dev/null; then
      echo "the watch ended as it started; its log:" >&2
      cat "$work/$1.log" >&2
      exit 1
    fi
    sleep 0.05
  done
}

stop_watch() {
  kill -TERM "$watcher"
  local status=0
  wait "$watcher" || status=$?
  watcher=
  [ "$status" -eq 130 ] || { echo "the watch ended with status $status" >&2; cat "$work/$1.log" >&2; exit 1; }
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# --- 1. latency ---
make_remote lat
start_watch lat
: >"$work/watch-ms"
: >"$work/alone-ms"
for ((i = 1; i <= rounds; i++)); do
  before=$(remote_ref lat)
  start=$(now_ns)
  echo "$start" >>"$work/lat/a/note.md"
  wait_for_push lat "$before"
  end=$(now_ns)
  echo "$(((end - start) / 1000 - settle_ms * 1000))" >>"$work/watch-ms"
  # The follow-up check of the sync's own writes comes settle_ms after it: let it pass.
  sleep "$(awk -v ms=$((settle_ms + 200)) 'BEGIN { print ms / 1000 }')"

  # Like the watch's sync, this one pulls the other's commit before it pushes its own; each
  # edits a file of its own, so neither settles a conflict.
  start=$(now_ns)
  echo "$start" >>"$work/lat/b/alone.md"
  "$tool" -C "$work/lat/b" sync --commit >/dev/null
  end=$(now_ns)
  echo "$(((end - start) / 1000))" >>"$work/alone-ms"
done
stop_watch lat
watch_median=$(median <"$work/watch-ms")
alone_median=$(median <"$work/alone-ms")
echo "latency: watch, last write to the remote minus the ${settle_ms} ms settle: median ${watch_median} us; sync --commit alone: median ${alone_median} us; ratio $(awk -v a="$watch_median" -v b="$alone_median" 'BEGIN { r = a / b; printf "%.3f (goal <= 1.1: %s", r, (r <= 1.1 ? "met" : "NOT met") }'); $rounds rounds)"

# --- 2. and 3. an idle watch of 10,000 files in 1,000 directories ---
make_remote big
for ((d = 0; d < 1000; d++)); do
  mkdir -p "$work/big/a/d$((d / 100))/d$d"
  for ((f = 0; f < 10; f++)); do echo "$d $f" >"$work/big/a/d$((d / 100))/d$d/f$f.txt"; done
done
git -C "$work/big/a" add -A
git -C "$work/big/a" commit -q -m "10,000 files"
git -C "$work/big/a" push -q origin "$branch"
start_watch big
cpu_ns() {
  local total=0 t run rest
  for t in /proc/"$watcher"/task/*/schedstat; do
    read -r run rest <"$t" || continue
    total=$((total + run))
  done
  echo "$total"
}
switches() {
  awk '/ctxt_switches/ { n += $2 } END { print n }' /proc/"$watcher"/task/*/status
}
sleep 1
cpu_before=$(cpu_ns)
switches_before=$(switches)
sleep "$idle"
cpu_after=$(cpu_ns)
switches_after=$(switches)
rss=$(awk '/VmRSS/ { print $2 }' /proc/"$watcher"/status)
hwm=$(awk '/VmHWM/ { print $2 }' /proc/"$watcher"/status)
dirs=$(find "$work/big/a" -path "$work/big/a/.git" -prune -o -type d -print | wc -l)
stop_watch big
echo "idle: ${idle} s watching $dirs directories: CPU $(((cpu_after - cpu_before) / 1000)) us, $((switches_after - switches_before)) context switches (goal < 10 ms; the start and first sync took $((cpu_before / 1000000)) ms of CPU)"
echo "memory: resident $((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MiB, peak $((hwm / 1024)).$(((hwm % 1024) * 10 / 1024)) MiB (goal < 10 MiB)"

# --- 4. a burst of 1,000 writes ---
make_remote burst
start_watch burst
before_count=$(git -C "$work/burst/remote.git" rev-list --count "$branch")
before=$(remote_ref burst)
mkdir -p "$work/burst/a/b"
start=$(now_ns)
for ((r = 0; r < 10; r++)); do
  for ((f = 0; f < 100; f++)); do echo "round $r" >"$work/burst/a/b/f$f.txt"; done
done
burst_ms=$((($(now_ns) - start) / 1000000))
wait_for_push burst "$before"
# Whatever else the watch would do comes within a settle time and a sync: give it that.
sleep 3
stop_watch burst
after_count=$(git -C "$work/burst/remote.git" rev-list --count "$branch")
echo "burst: 1,000 writes in $burst_ms ms made $((after_count - before_count)) commit(s) (goal 1)"
