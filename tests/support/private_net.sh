#!/bin/sh
# Runs a command in a network namespace of its own, with only a loopback interface that is up. Tests that serve
# the fixed ADB port 5037 (or any other fixed port) each get their own 127.0.0.1 this way, so CTest runs them in
# parallel instead of one after another behind a lock; nothing they start can reach or disturb another test's
# servers, and no outside network is reachable from inside.
#   private_net.sh --check    exits 0 when this machine lets us make such a namespace
#   private_net.sh CMD ARGS…  runs CMD inside a fresh one and exits with its status
set -eu
if [ "${1:-}" = "--check" ]; then
  exec unshare -n sh -c 'ip link set lo up' 2>/dev/null
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' private-net "$@"
