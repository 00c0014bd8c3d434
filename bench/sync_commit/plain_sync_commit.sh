#!/bin/sh
# What a person would write to sync a notes working copy by hand: commit what changed, pull
# with the local side winning conflicting hunks, push. Usage: plain_sync_commit.sh <dir>
set -e
cd "$1"
git add -A
git diff --cached --quiet || git commit -q -m "sync"
git pull -q --rebase -X theirs
git push -q
