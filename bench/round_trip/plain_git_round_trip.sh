#!/bin/sh
# The round trip of the sync_pull_push program done with plain git: the same git command lines
# in the same order (probe, remote, two clones, commits, push, log, pull as stash + fetch +
# branch check + rebase), the same checks, nothing else. The baseline of run.sh.
set -eu

git --version >/dev/null 2>&1 </dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
remote=$tmp/fake-remote.git
a=$tmp/clone-a
b=$tmp/clone-b
email=qel-test@example.invalid

# Output captured the way the program captures it: read in full, then dropped.
run() { out=$(git "$@" </dev/null 2>&1); }

mkdir -p "$remote"
run init --bare --initial-branch=main "$remote" || run init --bare "$remote"
clone() {
  run clone "$remote" "$1"
  run -C "$1" config user.email "$email"
  run -C "$1" config user.name qel-test
}
commit() {
  printf '%s\n' "$3" >"$1/$2"
  run -C "$1" add "$2"
  run -C "$1" -c "user.email=$email" -c user.name=qel-test commit -m "$4"
  run -C "$1" rev-parse --short HEAD
}

clone "$a"
branch=$(git -C "$a" symbolic-ref --short HEAD </dev/null)
commit "$a" alpha.txt "from A" "add alpha"
run -C "$a" push origin "refs/heads/$branch:refs/heads/$branch"
log=$(git -C "$remote" log "$branch" --oneline </dev/null)
case $log in *"add alpha"*) ;; *) exit 1 ;; esac
clone "$b"
[ "$(cat "$b/alpha.txt")" = "from A" ]
commit "$b" beta.txt "from B" "add beta"
run -C "$b" push origin "$branch"
[ ! -e "$a/beta.txt" ]
run -C "$a" stash --include-untracked
run -C "$a" fetch origin "+refs/heads/$branch:refs/remotes/origin/$branch"
run -C "$a" rev-parse --verify --quiet "refs/heads/$branch"
run -C "$a" rebase -X theirs --fork-point "refs/remotes/origin/$branch"
[ "$(cat "$a/beta.txt")" = "from B" ]
