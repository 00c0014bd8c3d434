#!/bin/sh
# What a person would write to sync a working copy by hand when nothing was edited: pull with
# the local side winning conflicting hunks, push. Usage: plain_sync.sh <dir> <branch>
set -e
cd "$1"
git pull -q --rebase -X theirs origin "$2"
git push -q origin "$2"
