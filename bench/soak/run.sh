#!/usr/bin/env bash
# Soaks `qel-sync watch`: K working copies (default 3) of one bare remote, each watched by
# `qel-sync -C <copy> watch --settle 1s --pull-every 5s`, while one writer per copy edits it for
# N minutes (default 2): appends lines of unique words (`w<copy>-<n>`) to three shared notes,
# replaces now and then the whole of three shared files that every writer replaces
# (`shared/todo.md`, `shared/settings.json`, `shared/config.yaml`) with a version of its own,
# and in a directory of its own (`w<copy>/`) rewrites files (in place or as an editor saves:
# a temporary file renamed over), creates, deletes and renames them, in bursts with pauses of
# up to 2.5 s, so that syncs start while writes go on. Every operation is logged. At the end
# every writer waits for the others and then, all at once, replaces each shared file a last
# time, so that those last versions meet in conflicts no writer saw. Then the watches are given
# time (at most SETTLE_LIMIT, default 150 s) until every copy's HEAD has equalled origin's, with
# a clean working tree, for 8 s, and are stopped (SIGTERM; each must exit with 130).
# Checks, each a PASS or FAIL line:
#   - the watches stopped with status 130;
#   - every copy converged: its HEAD is origin's branch and its working tree is clean;
#   - every word appended to a shared note is in some commit of origin (`git log -p --all`);
#   - every line appended to a shared note is in that note's file in origin's final tree;
#   - no copy has a stash entry;
#   - deleted files stay deleted: a path whose last operation was a delete or a rename away is
#     not in origin's final tree;
#   - origin's final tree holds under each `w<copy>/` exactly the files its writer left, with
#     their contents;
#   - each writer's last version of each shared file is in origin's final tree, byte for byte:
#     at the path, or in a conflict copy beside it (a note's `<stem> (conflict <side>
#     <YYYY-MM-DD HHMMSS>)<ext>`, any other file's `<name>.conflict-<side>-<YYYYMMDD-HHMMSS>`);
#   - every JSON file of origin's final tree, conflict copies (`*.json.conflict-*`) included,
#     parses as JSON, and every YAML file as YAML (when python3 has its yaml module; the line
#     says when it has not).
# A word written into a file of a writer's own and replaced before any sync took it is not
# expected in any commit; the last checks cover the words the files end with.
# Figures: syncs done and failed, settlements the watches reported, commits, conflict copies in
# origin's final tree, words written and found, lines appended and found in the notes' files,
# the most frequent failures, times. The exit status is 1 when a check failed.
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
build=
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
bench_tool "$root" "$build"

bench_work_dir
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

# The files every writer replaces whole.
shared=(shared/todo.md shared/settings.json shared/config.yaml)

# shared_version PATH WORD WHO: sets $text to version WORD of the shared file PATH, written by
# WHO: one to four items naming WORD, in the file's format.
shared_version() {
  local k items=$((1 + RANDOM % 4))
  case $1 in
    *.md)
      text=$'# todo\n'
      for ((k = 1; k <= items; k++)); do text+="- [ ] $2 item $k"$'\n'; done ;;
    *.json)
      text=$'{\n  "version": "'"$2"$'",\n  "writer": "'"$3"$'",\n  "items": [\n'
      for ((k = 1; k <= items; k++)); do
        text+="    \"$2 item $k\""
        if ((k < items)); then text+=,; fi
        text+=$'\n'
      done
      text+=$'  ]\n}\n' ;;
    *.yaml)
      text="version: $2"$'\n'"writer: $3"$'\n'$'items:\n'
      for ((k = 1; k <= items; k++)); do text+="  - $2 item $k"$'\n'; done ;;
    *) die "no version for $1" ;;
  esac
}

# --- the remote and its copies ---
quiet git init -q --bare -b main "$work/remote.git"
quiet git clone -q "$work/remote.git" "$work/seed"
mkdir -p "$work/seed/notes" "$work/seed/shared"
for ((k = 0; k < 3; k++)); do echo "shared note $k" >"$work/seed/notes/n$k.md"; done
for path in "${shared[@]}"; do
  shared_version "$path" seed seed
  printf '%s' "$text" >"$work/seed/$path"
done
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
# writer C: edits copy C for $seconds seconds, then, once ready-C is made and go appears,
# replaces every shared file a last time. ops-C.log: one line per operation, in order ("append
# <path> <word>", "write <path> <word>", "save <path> <word>", "create <path> <word>", "delete
# <path>", "rename <from> <to>", "replace <path> <word> over <words>|last", the words being
# those the file held just before); words-C.log: the words appended to shared notes;
# final-C.log: "<path>\t<content>" of each file of w<C>/ as the writer left it; last-C.log:
# "<path>\t<word>" of its last version of each shared file, whose bytes are in last-C/<path>.
writer() {
  local c=$1 copy=$work/c$1 n=0 end=$((SECONDS + seconds)) burst path from to word k
  local -A files=() last=()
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
  # replace_shared PATH WORD [last]: replaces the shared file PATH with the writer's version
  # WORD, in place or as an editor saves (through a temporary file of the writer's own, so that
  # no two writers make the same new path). What the file held is read just before.
  replace_shared() {
    local held='' seen='' tmp=$copy/${1%/*}/.${1##*/}.w$c.tmp rest
    local -A words=()
    shared_version "$1" "$2" "writer $c"
    IFS= read -r -d '' held <"$copy/$1" || true
    if ((RANDOM % 2)); then
      printf '%s' "$text" >"$copy/$1" || { echo "failed replace $1 $2"; return 0; }
    else
      { printf '%s' "$text" >"$tmp" && mv "$tmp" "$copy/$1"; } || { echo "failed replace $1 $2"; return 0; }
    fi
    last[$1]=$2
    mkdir -p "$work/last-$c/${1%/*}"
    printf '%s' "$text" >"$work/last-$c/$1"
    rest=$held
    while [[ $rest =~ (w[0-9]+-[0-9]+|seed)(.*) ]]; do
      words[${BASH_REMATCH[1]}]=1
      rest=${BASH_REMATCH[2]}
    done
    seen=${!words[*]}
    echo "replace $1 $2 ${3:-over ${seen// /,}}"
  }
  while ((SECONDS < end)); do
    for ((burst = 1 + RANDOM % 8; burst > 0; burst--)); do
      n=$((n + 1))
      word="w$c-$n"
      # A command that fails (a file or directory of the writer's that is not there, say) is
      # logged as "failed <operation>", and what the writer holds stays as it was.
      case $((RANDOM % 23)) in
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
        1[7-9])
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
        *) replace_shared "${shared[RANDOM % ${#shared[@]}]}" "$word" ;;
      esac
      pause_ms $((RANDOM % 300))
    done
    pause_ms $((500 + RANDOM % 2000))
  done
  : >"$work/ready-$c"
  until [ -e "$work/go" ]; do pause_ms 5; done
  for path in "${shared[@]}"; do
    n=$((n + 1))
    replace_shared "$path" "w$c-$n" last
  done
  for path in "${!files[@]}"; do printf '%s\t%s\n' "$path" "${files[$path]}"; done >"$work/final-$c.log"
  for path in "${!last[@]}"; do printf '%s\t%s\n' "$path" "${last[$path]}"; done >"$work/last-$c.log"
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
# The last round starts when every writer is ready for it, so that no writer sees another's.
for ((c = 0; c < copies; c++)); do
  until [ -e "$work/ready-$c" ]; do
    ended "${writers[c]}" && die "writer $c ended before its last round (writer-$c.err)"
    pause_ms 5
  done
done
: >"$work/go"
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

# Each appended line against the lines of its note's file in origin's final tree; a missing one
# is looked for in the rest of that tree, to say where it went.
awk '$1 == "append" { print $2 "\t" $3 }' "$work"/ops-*.log | sort -u >"$work/appended"
cut -f1 "$work/appended" | sort -u | while IFS= read -r note; do
  { git -C "$work/remote.git" show "main:$note" 2>/dev/null || true; } |
    awk -v note="$note" '{ print note "\t" $0 }'
done | sort -u >"$work/note-lines"
appended=$(wc -l <"$work/appended")
comm -23 "$work/appended" "$work/note-lines" >"$work/lines-missing"
lines_missing=$(wc -l <"$work/lines-missing")
bad=()
while IFS=$'\t' read -r note word; do
  elsewhere=$(git -C "$work/remote.git" grep -l -x -F -e "$word" main -- 2>/dev/null |
    sed 's/^main://' | paste -sd, -) || true
  bad+=("$word of $note: ${elsewhere:+in $elsewhere}${elsewhere:-nowhere in the tree}")
done < <(head -10 "$work/lines-missing")
verdict "$lines_missing" "every line appended to a shared note is in that note's file in origin's final tree ($((appended - lines_missing)) of $appended$(details "${bad[@]}"))"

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

# ere TEXT: TEXT with every character that means something in an extended regular expression
# escaped.
ere() { printf '%s' "$1" | sed 's/[][\.*^$?+(){}|]/\\&/g'; }
# copy_shape PATH: an extended regular expression of the names PATH's conflict copies have
# beside it: a note's "<stem> (conflict <side> <YYYY-MM-DD HHMMSS>)<ext>", any other file's
# "<name>.conflict-<side>-<YYYYMMDD-HHMMSS>".
copy_shape() {
  local dir='' name=${1##*/}
  if [[ $1 == */* ]]; then dir=${1%/*}/; fi
  if [[ $name =~ ^(.+)([.](md|markdown|txt|org|rst|adoc|tex|text|wiki))$ ]]; then
    printf '^%s \\(conflict [^/]+ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\\)%s$' \
      "$(ere "$dir${BASH_REMATCH[1]}")" "$(ere "${BASH_REMATCH[2]}")"
  else
    printf '^%s[.]conflict-[^/]+-[0-9]{8}-[0-9]{6}$' "$(ere "$dir$name")"
  fi
}
# "<mode> <type> <id>\t<path>" of every file of origin's final tree.
git -C "$work/remote.git" ls-tree -r main >"$work/final-entries"
bad=()
last_versions=0
at_path=0
in_copy=0
for ((c = 0; c < copies; c++)); do
  while IFS=$'\t' read -r path word; do
    last_versions=$((last_versions + 1))
    id=$(git -C "$work/remote.git" hash-object --no-filters "$work/last-$c/$path")
    shape=$(copy_shape "$path")
    at=
    while IFS=$'\t' read -r meta entry; do
      [ "${meta##* }" = "$id" ] || continue
      if [ "$entry" = "$path" ]; then at=path; break; fi
      if [[ $entry =~ $shape ]]; then at=copy; fi
    done <"$work/final-entries"
    case $at in
      path) at_path=$((at_path + 1)) ;;
      copy) in_copy=$((in_copy + 1)) ;;
      *)
        elsewhere=$(git -C "$work/remote.git" grep -l -F -e "$word item" main -- 2>/dev/null |
          sed 's/^main://' | paste -sd, -) || true
        bad+=("writer $c's $path ($word): ${elsewhere:+other bytes in $elsewhere}${elsewhere:-nowhere in the tree}") ;;
    esac
  done <"$work/last-$c.log"
done
verdict ${#bad[@]} "each writer's last version of each shared file is in origin's final tree, at the path or in a conflict copy beside it ($last_versions versions: $at_path at the path, $in_copy in a copy$(details "${bad[@]}"))"

# Each JSON and YAML file must parse, and hold one version whole: every item names the version.
yaml_note=
if python3 -c 'import yaml' 2>/dev/null; then
  yaml=yes
else
  yaml=no
  yaml_note="; YAML files not checked: python3 has no yaml module"
fi
bad=()
json_files=0
yaml_files=0
while IFS= read -r path; do
  case $path in
    *.json | *.json.conflict-*)
      json_files=$((json_files + 1))
      reader='import json, sys; d = json.load(sys.stdin)' ;;
    *.yaml | *.yml | *.yaml.conflict-* | *.yml.conflict-*)
      [ "$yaml" = yes ] || continue
      yaml_files=$((yaml_files + 1))
      reader='import sys, yaml; d = yaml.safe_load(sys.stdin)' ;;
    *) continue ;;
  esac
  status=0
  git -C "$work/remote.git" show "main:$path" | python3 -c "$reader
try:
    whole = all(str(i).startswith(str(d['version']) + ' item ') for i in d['items'])
except Exception:
    whole = False
sys.exit(0 if whole else 3)" 2>/dev/null || status=$?
  case $status in
    0) ;;
    3) bad+=("$path: parses, but is not one version whole") ;;
    *) bad+=("$path: does not parse") ;;
  esac
done <"$work/final-tree"
verdict ${#bad[@]} "every JSON and YAML file of origin's final tree, conflict copies included, parses and holds one version whole ($json_files JSON, $yaml_files YAML$yaml_note$(details "${bad[@]}"))"

# --- figures ---
sync_line='^qel-sync: [0-9]{4}-[0-9-]+T[^ ]+ (start|changes|lost events|interval): '
syncs=$(cat "$work"/watch-*.log | grep -cE "$sync_line" || true)
synced=$(cat "$work"/watch-*.log | grep -E "$sync_line" | grep -c ': synced ' || true)
stashed=$(cat "$work"/watch-*.log | grep -c "put aside in git's stash" || true)
commits=$(git -C "$work/remote.git" rev-list --count "$seed_commit..main")
operations=$(cat "$work"/ops-*.log | wc -l)
refused=$(cat "$work"/ops-*.log | grep -c '^failed ' || true)
own_words=$(cat "$work"/ops-*.log | awk '$1 == "write" || $1 == "save" || $1 == "create"' | wc -l)
replaced=$(cat "$work"/ops-*.log | grep -c '^replace ' || true)
settlements=$(cat "$work"/watch-*.log | sed -nE "s/^qel-sync: settled '.*' \(([a-z/ ]+)\): kept .*/\1/p" |
  sort | uniq -c | sort -rn | awk '{ n = $1; $1 = ""; printf "%s%s%s", sep, n, $0; sep = ", " }')
note_copy=' \(conflict [^/]+ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\)([.][^/.]+)$'
other_copy='[.]conflict-[^/]+-[0-9]{8}-[0-9]{6}$'
conflict_copies=$(grep -cE "$note_copy|$other_copy" "$work/final-tree" || true)
beside=$(grep -E "$note_copy|$other_copy" "$work/final-tree" | sed -E "s/$note_copy/\1/; s/$other_copy//" |
  sort | uniq -c | awk '{ n = $1; sub(/^ *[0-9]+ /, ""); printf "%s%s %s", sep, $0, n; sep = ", " }')
echo "syncs: $((syncs)) by $copies watches, $synced synced, $((syncs - synced)) failed; $stashed said they stashed local changes"
echo "settlements the watches reported: ${settlements:-none}"
echo "commits on origin: $commits"
echo "conflict copies in origin's final tree: $conflict_copies${beside:+ (beside $beside)}"
echo "writers' operations: $operations, $refused of them failed (a file or directory they had made was not there)"
echo "words written: $((written + own_words + replaced)) ($written appended to shared notes, $own_words into own files, $replaced versions of shared files); appended words found in origin's history: $((written - missing))"
echo "lines appended to shared notes: $appended; in the notes' files in origin's final tree: $((appended - lines_missing))"
echo "time: writing ${write_time} s, settling ${settle_time} s, $((SECONDS - start_time)) s in all"
if ((syncs > synced)); then
  echo "most frequent failures (count, start of the line):"
  cat "$work"/watch-*.log | grep -E "$sync_line" | grep -v ': synced ' |
    sed -E "s/$sync_line//; s/[0-9a-f]{7,40}/<id>/g" | cut -c1-160 | sort | uniq -c | sort -rn | head -5
fi
exit "$failed"
