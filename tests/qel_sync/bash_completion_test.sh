#!/usr/bin/env bash
# The bash completion script against the built tool it asks: commands, an option after the
# command, a directory after -C and the branches of the working copy -C names. The package test
# (scripts/test-package) checks the installed script the way bash-completion loads it.
# Usage: bash_completion_test.sh <qel-sync> <completion script>
set -euo pipefail
tool=$1
script=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
mkdir "$HOME" "$work/bin" "$work/notes dir"
ln -s "$tool" "$work/bin/qel-sync"
git init -q -b main "$work/copy"
git -C "$work/copy" -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m first
git -C "$work/copy" branch feature

got=$(PATH=$work/bin:$PATH bash --norc --noprofile -c '
  source "$1"
  complete -p qel-sync | grep -q -- "-F _qel_sync" || exit 1
  complete_line() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _qel_sync; echo "${COMPREPLY[*]}"; }
  cd "$2"
  complete_line qel-sync p
  complete_line qel-sync status --js
  complete_line qel-sync -C no
  complete_line qel-sync -C copy pull ""
  complete_line qel-sync -C "~/../copy" push f  # the tilde as typed
' bash "$script" "$work")
expected="pull push
--json
notes dir
feature main
feature"
if [ "$got" != "$expected" ]; then
  printf 'the completion gave:\n%s\ninstead of:\n%s\n' "$got" "$expected" >&2
  exit 1
fi
echo "bash completion: 5 lines completed as expected"
