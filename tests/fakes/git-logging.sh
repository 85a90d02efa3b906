#!/bin/sh
# Stands in for git when copied as "git" into a folder put first on PATH: appends the arguments of each call,
# separated by single blanks, as one line to the file named by TW_GIT_LOG, then runs the real git
# (TW_REAL_GIT, else /usr/bin/git) with them unchanged.
if [ -n "$TW_GIT_LOG" ]; then
    printf '%s\n' "$*" >> "$TW_GIT_LOG"
fi
exec "${TW_REAL_GIT:-/usr/bin/git}" "$@"
