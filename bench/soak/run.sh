#!/usr/bin/env bash
# Soaks `qel-sync watch`: K working copies (default 3) of one bare remote, each watched by
# `qel-sync -C <copy> watch --settle 1s --pull-every 5s`, while one writer per copy edits it for
# N minutes (default 2): appends lines of unique words (`w<copy>-<n>`) to three shared notes,
# and in a directory of its own (`w<copy>/`) rewrites files (in place or as an editor saves:
# a temporary file renamed over), creates, deletes and renames them, in bursts with pauses of
# up to 2.5 s, so that syncs start while writes go on. Every operation is logged. Then the
# writers stop, the watches are given time (at most SETTLE_LIMIT, default 150 s) until every
# copy's HEAD has equalled origin's, with a clean working tree, for 8 s, and are stopped
# (SIGTERM; each must exit with 130).
# Checks, each a PASS or FAIL line:
#   - the watches stopped with status 130;
#   - every copy converged: its HEAD is origin's branch and its working tree is clean;
#   - every word appended to a shared note is in some commit of origin (`git log -p --all`);
#   - no copy has a stash entry;
#   - deleted files stay deleted: a path whose last operation was a delete or a rename away is
#     not in origin's final tree;
#   - origin's final tree holds under each `w<copy>/` exactly the files its writer left, with
#     their contents.
# A word written into a file of a writer's own and replaced before any sync took it is not
# expected in any commit; the last check covers the words the files end with.
# Figures: syncs done and failed, commits, words written and found, the most frequent failures,
# times. The exit status is 1 when a check failed.
#
# Usage: bench/soak/run.sh [--minutes N] [--copies K] [build-dir]   (default build/release, with
# the target qel-sync built; N may be a fraction). Linux only (/proc). Not run by CI. KEEP=1 keeps
# the temporary directory (the remote, the copies, the logs) and prints its path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"

minutes=2
copies=3
build=$root/build/release
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) [ $# -ge 2 ] || die "--minutes needs a value"; minutes=$2; shift 2 ;;
    --copies) [ $# -ge 2 ] || die "--copies needs a value"; copies=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set /{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option '$1' (--minutes N, --copies K)" ;;
    *) build=$1; shift ;;
  esac
done
[[ $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || die "--minutes takes a number of minutes, not '$minutes'"
[[ $copies =~ ^[1-9][0-9]*$ ]] || die "--copies takes a number from 1 on, not '$copies'"
seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60 + 0.5); print (s < 1 ? 1 : s) }')
settle_limit=${SETTLE_LIMIT:-150}
tool=$build/tools/qel_sync/qel-sync
[ -x "$tool" ] || die "no qel-sync at $tool: build the target qel-sync first"

isolate_git
work=$(mktemp -d)
export QEL_HOME="$work/home"
quiet_log=$work/setup.log
writers=()
watchers=()

# ended PID: whether the child PID has ended (a zombie not reaped yet has).
ended() {
  local state
  state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# stop PID: SIGTERM, SIGKILL after 15 s, then reaps it; its exit status goes to $stop_status.
# (Not in a command substitution: a subshell cannot reap the script's children.)
stop() {
  local pid=$1 i
  stop_status=0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 150; i++)); do
    ended "$pid" && break
    sleep 0.1
  done
  ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || stop_status=$?
}

# shellcheck disable=SC2317 # run by the trap
cleanup() {
  local pid
  set +e
  for pid in "${writers[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${writers[@]}"; do wait "$pid" 2>/dev/null; done
  for pid in "${watchers[@]}"; do stop "$pid"; done
  if [ "${KEEP:-0}" = 1 ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# A FIFO no one writes to: a read of it with a time limit pauses without starting a process.
mkfifo "$work/tick"
exec {tick}<>"$work/tick"
pause_ms() {
  read -r -t "$(awk -v ms="$1" 'BEGIN { printf "%.3f", ms / 1000 }')" -u "$tick" _ || true
}

# --- the remote and its copies ---
quiet git init -q --bare -b main "$work/remote.git"
quiet git clone -q "$work/remote.git" "$work/seed"
mkdir -p "$work/seed/notes"
for ((k = 0; k < 3; k++)); do echo "shared note $k" >"$work/seed/notes/n$k.md"; done
for ((c = 0; c < copies; c++)); do
  mkdir -p "$work/seed/w$c"
  for ((k = 0; k < 5; k++)); do echo "seed $c $k" >"$work/seed/w$c/p$k.md"; done
done
quiet git -C "$work/seed" add -A
quiet git -C "$work/seed" -c user.name=seed -c user.email=seed@example.org commit -q -m seed
quiet git -C "$work/seed" push -q origin main
seed_commit=$(git -C "$work/remote.git" rev-parse main)
for ((c = 0; c < copies; c++)); do
  quiet git clone -q "$work/remote.git" "$work/c$c"
  git -C "$work/c$c" config user.name "copy $c"
  git -C "$work/c$c" config user.email "copy$c@example.org"
done

# --- the writers ---
# writer C: edits copy C for $seconds seconds. ops-C.log: one line per operation, in order
# ("append <path> <word>", "write <path> <word>", "save <path> <word>", "create <path> <word>",
# "delete <path>", "rename <from> <to>"); words-C.log: the words appended to shared notes;
# final-C.log: "<path>\t<content>" of each file of w<C>/ as the writer left it.
writer() {
  local c=$1 copy=$work/c$1 n=0 end=$((SECONDS + seconds)) burst path from to word k
  local -A files=()
  local -a pool=()
  for ((k = 0; k < 20; k++)); do
    if ((k < 10)); then pool+=("w$c/p$k.md"); else pool+=("w$c/d$((k % 3))/p$k.md"); fi
  done
  for ((k = 0; k < 5; k++)); do files["w$c/p$k.md"]="seed $c $k"; done
  exec >>"$work/ops-$c.log" 2>>"$work/writer-$c.err"
  # some_file: a random existing file of the writer's in $path, or fails; free_name: a random
  # name of the pool that is not a file now in $path, or fails.
  some_file() {
    local -a have=("${!files[@]}")
    [ ${#have[@]} -gt 0 ] || return 1
    path=${have[RANDOM % ${#have[@]}]}
  }
  free_name() {
    local tries
    for ((tries = 0; tries < 20; tries++)); do
      path=${pool[RANDOM % ${#pool[@]}]}
      [ -z "${files[$path]+x}" ] && return 0
    done
    return 1
  }
  while ((SECONDS < end)); do
    for ((burst = 1 + RANDOM % 8; burst > 0; burst--)); do
      n=$((n + 1))
      word="w$c-$n"
      # A command that fails (a file or directory of the writer's that is not there, say) is
      # logged as "failed <operation>", and what the writer holds stays as it was.
      case $((RANDOM % 20)) in
        [0-9])
          path=notes/n$((RANDOM % 3)).md
          if echo "$word" >>"$copy/$path"; then
            echo "$word" >>"$work/words-$c.log"
            echo "append $path $word"
          else
            echo "failed append $path $word"
          fi ;;
        1[0-1])
          some_file || continue
          if echo "$word" >"$copy/$path"; then
            files[$path]=$word
            echo "write $path $word"
          else
            echo "failed write $path $word"
          fi ;;
        12)
          some_file || continue
          if echo "$word" >"$copy/$path.tmp" && mv "$copy/$path.tmp" "$copy/$path"; then
            files[$path]=$word
            echo "save $path $word"
          else
            echo "failed save $path $word"
          fi ;;
        1[3-4])
          free_name || continue
          if mkdir -p "$(dirname "$copy/$path")" && echo "$word" >"$copy/$path"; then
            files[$path]=$word
            echo "create $path $word"
          else
            echo "failed create $path $word"
          fi ;;
        1[5-6])
          some_file || continue
          if rm "$copy/$path"; then
            unset "files[$path]"
            echo "delete $path"
          else
            echo "failed delete $path"
          fi ;;
        *)
          some_file || continue
          from=$path
          free_name || continue
          to=$path
          if mkdir -p "$(dirname "$copy/$to")" && mv "$copy/$from" "$copy/$to"; then
            files[$to]=${files[$from]}
            unset "files[$from]"
            echo "rename $from $to"
          else
            echo "failed rename $from $to"
          fi ;;
      esac
      pause_ms $((RANDOM % 300))
    done
    pause_ms $((500 + RANDOM % 2000))
  done
  for path in "${!files[@]}"; do printf '%s\t%s\n' "$path" "${files[$path]}"; done >"$work/final-$c.log"
}

# --- the run ---
start_time=$SECONDS
for ((c = 0; c < copies; c++)); do
  "$tool" -C "$work/c$c" watch --settle 1s --pull-every 5s 2>"$work/watch-$c.log" &
  watchers+=($!)
done
for ((c = 0; c < copies; c++)); do
  until grep -q " start: " "$work/watch-$c.log" 2>/dev/null; do
    ended "${watchers[c]}" && { cat "$work/watch-$c.log" >&2; die "the watch of copy $c ended as it started"; }
    sleep 0.05
  done
done
echo "soak: $copies copies, writing for $seconds s"
for ((c = 0; c < copies; c++)); do
  : >"$work/ops-$c.log"
  : >"$work/words-$c.log"
  writer "$c" &
  writers+=($!)
done
for pid in "${writers[@]}"; do wait "$pid"; done
writers=()
write_time=$((SECONDS - start_time))

# Until every copy's HEAD has been origin's branch, with nothing to commit, for 8 s (the settle
# time, the pull interval and a sync), at most $settle_limit s. The look takes no lock a watch's
# git could run into.
settle_start=$SECONDS
stable_since=
settled=no
while ((SECONDS - settle_start < settle_limit)); do
  origin=$(git -C "$work/remote.git" rev-parse main)
  same=yes
  for ((c = 0; c < copies; c++)); do
    if [ "$(git -C "$work/c$c" rev-parse HEAD)" != "$origin" ] ||
      [ -n "$(git -C "$work/c$c" --no-optional-locks status --porcelain)" ]; then
      same=no
      break
    fi
  done
  if [ "$same" = yes ] && [ "$origin" = "${stable_origin:-}" ]; then
    if ((SECONDS - stable_since >= 8)); then settled=yes; break; fi
  else
    stable_since=$SECONDS
    stable_origin=
    if [ "$same" = yes ]; then stable_origin=$origin; fi
  fi
  sleep 1
done
settle_time=$((SECONDS - settle_start))

statuses=()
for pid in "${watchers[@]}"; do
  stop "$pid"
  statuses+=("$stop_status")
done
watchers=()

# --- checks ---
failed=0
details() { # details ITEM...: "; ITEM" for each, nothing without one
  (($# == 0)) || printf '; %s' "$@"
}
verdict() { # verdict OK TEXT: one PASS or FAIL line
  if [ "$1" = 0 ]; then echo "PASS $2"; else echo "FAIL $2"; failed=1; fi
}

bad=()
for ((c = 0; c < copies; c++)); do [ "${statuses[c]}" = 130 ] || bad+=("copy $c: ${statuses[c]}"); done
verdict ${#bad[@]} "every watch stopped with status 130${bad:+ (${bad[*]})}"

origin=$(git -C "$work/remote.git" rev-parse main)
bad=()
for ((c = 0; c < copies; c++)); do
  head=$(git -C "$work/c$c" rev-parse HEAD)
  changes=$(git -C "$work/c$c" status --porcelain=v1 --untracked-files=all | wc -l)
  if [ "$head" != "$origin" ] || [ "$changes" -ne 0 ]; then
    bad+=("copy $c: HEAD ${head:0:10} against origin's ${origin:0:10}, $changes change(s) in the working tree")
  fi
done
verdict ${#bad[@]} "every copy converged on origin's branch with a clean working tree (settled: $settled, after ${settle_time} s)$(details "${bad[@]}")"

cat "$work"/words-*.log | sort -u >"$work/written"
git -C "$work/remote.git" log -p --all | grep -oE '\bw[0-9]+-[0-9]+\b' | sort -u >"$work/found" || true
written=$(wc -l <"$work/written")
missing=$(comm -23 "$work/written" "$work/found" | wc -l)
verdict "$missing" "every word appended to a shared note is in some commit of origin ($((written - missing)) of $written found$( ((missing == 0)) || printf '; missing: %s' "$(comm -23 "$work/written" "$work/found" | head -10 | tr '\n' ' ')"))"

bad=()
for ((c = 0; c < copies; c++)); do
  entries=$(git -C "$work/c$c" stash list | wc -l)
  [ "$entries" -eq 0 ] || bad+=("copy $c: $entries")
done
verdict ${#bad[@]} "no copy has a stash entry$( ((${#bad[@]} == 0)) || printf ' (%s)' "${bad[*]}")"

git -C "$work/remote.git" ls-tree -r --name-only main | sort >"$work/final-tree"
# The paths whose last operation took them away, from every writer's log.
cat "$work"/ops-*.log | awk '
  $1 == "delete" { gone[$2] = 1 }
  $1 == "rename" { gone[$2] = 1; delete gone[$3] }
  $1 == "create" || $1 == "write" || $1 == "save" { delete gone[$2] }
  END { for (p in gone) print p }' | sort >"$work/gone"
deleted=$(wc -l <"$work/gone")
back=$(comm -12 "$work/gone" "$work/final-tree" | wc -l)
verdict "$back" "deleted files stay deleted ($deleted deleted or renamed away and not made again; $back in origin's tree$( ((back == 0)) || printf ': %s' "$(comm -12 "$work/gone" "$work/final-tree" | head -10 | tr '\n' ' ')"))"

bad=()
for ((c = 0; c < copies; c++)); do
  cut -f1 "$work/final-$c.log" | sort >"$work/left-$c"
  grep "^w$c/" "$work/final-tree" >"$work/tree-$c" || true
  extra=$(comm -13 "$work/left-$c" "$work/tree-$c" | wc -l)
  absent=$(comm -23 "$work/left-$c" "$work/tree-$c" | wc -l)
  differ=0
  while IFS=$'\t' read -r path content; do
    grep -qxF "$path" "$work/tree-$c" || continue
    [ "$(git -C "$work/remote.git" show "main:$path")" = "$content" ] || differ=$((differ + 1))
  done <"$work/final-$c.log"
  ((extra + absent + differ == 0)) ||
    bad+=("w$c/: $absent left but absent, $extra more, $differ with other contents")
done
verdict ${#bad[@]} "origin's tree holds each writer's files as it left them$(details "${bad[@]}")"

# --- figures ---
sync_line='^qel-sync: [0-9]{4}-[0-9-]+T[^ ]+ (start|changes|lost events|interval): '
syncs=$(cat "$work"/watch-*.log | grep -cE "$sync_line" || true)
synced=$(cat "$work"/watch-*.log | grep -E "$sync_line" | grep -c ': synced ' || true)
stashed=$(cat "$work"/watch-*.log | grep -c "put aside in git's stash" || true)
commits=$(git -C "$work/remote.git" rev-list --count "$seed_commit..main")
operations=$(cat "$work"/ops-*.log | wc -l)
refused=$(cat "$work"/ops-*.log | grep -c '^failed ' || true)
own_words=$(cat "$work"/ops-*.log | awk '$1 == "write" || $1 == "save" || $1 == "create"' | wc -l)
echo "syncs: $((syncs)) by $copies watches, $synced synced, $((syncs - synced)) failed; $stashed said they stashed local changes"
echo "commits on origin: $commits"
echo "writers' operations: $operations, $refused of them failed (a file or directory they had made was not there)"
echo "words written: $((written + own_words)) ($written appended to shared notes, $own_words into own files); appended words found in origin's history: $((written - missing))"
echo "time: writing ${write_time} s, settling ${settle_time} s, $((SECONDS - start_time)) s in all"
if ((syncs > synced)); then
  echo "most frequent failures (count, start of the line):"
  cat "$work"/watch-*.log | grep -E "$sync_line" | grep -v ': synced ' |
    sed -E "s/$sync_line//; s/[0-9a-f]{7,40}/<id>/g" | cut -c1-160 | sort | uniq -c | sort -rn | head -5
fi
exit "$failed"
