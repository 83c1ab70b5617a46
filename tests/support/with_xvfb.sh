#!/usr/bin/env bash
# Runs a command on a private Xvfb display. The X server picks a free display number itself (-displayfd) and says
# which, so tests started at the same moment never race for one number the way a scan of lock files does; the
# server is stopped when the command ends.
# Usage: with_xvfb.sh WIDTHxHEIGHT COMMAND [ARGS...]
set -euo pipefail
size=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/merovane-xvfb.XXXXXX")
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# The number is written once the server accepts clients.
for _ in $(seq 1 300); do
  grep -q '^[0-9]' "$dir/display" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$dir/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^[0-9]' "$dir/display" || { echo "Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$dir/display")"
unset XAUTHORITY
status=0
"$@" || status=$?
exit "$status"
