#!/usr/bin/env bash
# Runs a command with a private PulseAudio server whose only sink is a null sink, so players reach a real
# sound server the way they do on a user's PC, and nothing is heard. The server, its runtime folder and its
# home are private to this run and removed afterwards.
# Usage: with_pulse.sh COMMAND [ARGS...]
set -euo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/merovane-pulse.XXXXXX")
mkdir -p "$dir/run/pulse" "$dir/home"
chmod 700 "$dir/run" "$dir/run/pulse"
export XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run/pulse" HOME="$dir/home"
unset PULSE_SERVER
pulseaudio --daemonize=no --exit-idle-time=-1 -n --system=no --use-pid-file=no --disable-shm=yes \
  --load=module-null-sink --load="module-native-protocol-unix auth-anonymous=1" >"$dir/pulse.log" 2>&1 &
pulse=$!
cleanup() {
  kill "$pulse" 2>/dev/null || true
  wait "$pulse" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  [ -S "$dir/run/pulse/native" ] && break
  kill -0 "$pulse" 2>/dev/null || { cat "$dir/pulse.log" >&2; exit 1; }
  sleep 0.1
done
[ -S "$dir/run/pulse/native" ] || { echo "PulseAudio did not start" >&2; cat "$dir/pulse.log" >&2; exit 1; }
status=0
"$@" || status=$?
exit "$status"
