#!/bin/sh
# Stands in for the Tailscale command-line program. Copy it into <dir>/bin/ under any name; it keeps its state
# in <dir>/state:
#   calls             every call's arguments, joined by blanks, one line per call (appended)
#   status.json       the answer to "status --json" (missing: the call fails with "no status")
#   serve.json        the answer to "serve status --json" (missing: "{}")
#   after-serve.json  becomes serve.json when "serve --bg ..." runs
#   after-off.json    becomes serve.json when "serve <flag> off" runs
#   after-funnel-off.json  becomes serve.json when "funnel <flag> off" runs
#   fail-<command>    makes <command> fail: its text goes to standard error, exit status 1
#   hang-<command>    makes <command> hang with a child holding the output; the child's pid goes to hang.pid
#   warn              every call first prints the client version warning to standard error
# <command> is the first argument, or "serve-status" for "serve status".
state="$(cd "$(dirname "$0")/.." && pwd)/state"
mkdir -p "$state"
printf '%s\n' "$*" >> "$state/calls"

cmd="$1"
if [ "$1" = serve ] && [ "$2" = status ]; then
    cmd=serve-status
fi

if [ -f "$state/warn" ]; then
    echo "Warning: client version \"1.2.3\" != tailscaled server version \"1.2.4\"" >&2
fi
if [ -f "$state/hang-$cmd" ]; then
    sleep 300 &
    echo $! > "$state/hang.pid"
    wait
    exit 0
fi
if [ -f "$state/fail-$cmd" ]; then
    cat "$state/fail-$cmd" >&2
    exit 1
fi

case "$cmd" in
status)
    if [ -f "$state/status.json" ]; then
        cat "$state/status.json"
    else
        echo "no status" >&2
        exit 1
    fi
    ;;
serve-status)
    if [ -f "$state/serve.json" ]; then cat "$state/serve.json"; else echo "{}"; fi
    ;;
serve)
    last=""
    for a in "$@"; do last="$a"; done
    if [ "$last" = off ]; then
        [ -f "$state/after-off.json" ] && cp "$state/after-off.json" "$state/serve.json"
    elif [ -f "$state/after-serve.json" ]; then
        cp "$state/after-serve.json" "$state/serve.json"
    fi
    ;;
funnel)
    [ -f "$state/after-funnel-off.json" ] && cp "$state/after-funnel-off.json" "$state/serve.json"
    ;;
*)
    echo "unknown command $cmd" >&2
    exit 1
    ;;
esac
exit 0
