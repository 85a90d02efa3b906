#!/bin/sh
# Stands in for the GitHub command-line program. Its own knobs, read from the environment it is given:
#   FAKE_GH_TOKEN  printed (as it is, with a newline) for `auth token`
#   FAKE_GH_EXIT   the exit status (default 0)
#   FAKE_GH_LOG    a file that gets one line per run: the arguments and the names of the environment's variables
#   FAKE_GH_HOLD   a file: while it exists, gh waits before it answers (as one stuck on its network would),
#                  having appended its pid to "<that file>.pids"
if [ -n "$FAKE_GH_LOG" ]; then
  { printf '%s' "$*"; printf ' |'; env | sed 's/=.*//' | sort | tr '\n' ' '; printf '\n'; } >>"$FAKE_GH_LOG"
fi
if [ -n "$FAKE_GH_HOLD" ] && [ -e "$FAKE_GH_HOLD" ]; then
  printf '%s\n' "$$" >>"$FAKE_GH_HOLD.pids"
  while [ -e "$FAKE_GH_HOLD" ]; do sleep 0.05; done
fi
if [ "$1" = "auth" ] && [ "$2" = "token" ] && [ -n "$FAKE_GH_TOKEN" ]; then
  printf '%s\n' "$FAKE_GH_TOKEN"
fi
exit "${FAKE_GH_EXIT:-0}"
