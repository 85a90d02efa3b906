#!/usr/bin/env bash
# `make run`: starts the desktop program (under a virtual X server when this machine has no display) and
# prints, once the engine answers, the web app's address and the pairing link for this machine's browser,
# both read from the data directory's engine.json. Ctrl-C ends the program through its own exit path.
#   desktop/run.sh <the tarnwell program>
set -euo pipefail
prog=${1:?usage: desktop/run.sh <program>}
if [ -n "${TARNWELL_HOME+set}" ]; then data=$TARNWELL_HOME
elif [ -n "${HOME:-}" ]; then data=$HOME/.tarnwell
else data=.tarnwell; fi

xvfb=""
shown=""
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null; then
    echo "make run: there is no display and no Xvfb to stand in for one (bash scripts/install-deps)" >&2
    exit 1
  fi
  shown=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$shown" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 600); do [ -s "$shown" ] && break; sleep 0.1; done
  [ -s "$shown" ] || { echo "make run: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$shown")"
  echo "make run: this machine has no display, so Tarnwell runs under Xvfb on $DISPLAY"
fi

"$prog" &
app=$!
stop() {
  kill -TERM "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  [ -n "$shown" ] && rm -f "$shown"
}
trap 'stop; exit 0' INT TERM HUP

# The engine answers once engine.json names it and its admin token is accepted. A second launch ends at
# once (it showed the first one's window), and the address printed is then the first one's.
for _ in $(seq 600); do
  alive=1
  kill -0 "$app" 2>/dev/null || alive=0
  if [ -s "$data/engine.json" ]; then
    json=$(cat "$data/engine.json")
    port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$json")
    token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$json")
    if [ -n "$port" ] && [ -n "$token" ] &&
      curl -fsS -o /dev/null --max-time 3 -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/me"; then
      echo "Tarnwell: http://127.0.0.1:$port"
      echo "Pair this machine's browser: http://127.0.0.1:$port/#/pair?token=$token"
      break
    fi
  fi
  [ "$alive" = 1 ] || break
  sleep 0.1
done

set +e
wait "$app"
code=$?
[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
[ -n "$shown" ] && rm -f "$shown"
exit "$code"
