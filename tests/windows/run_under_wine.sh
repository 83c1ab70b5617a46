#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own prefix: run_under_wine.sh <wine64> <prefix> <program> [args]
# Wine's output goes through a file, because the wineserver it starts outlives the program and would otherwise
# hold CTest's output pipe open. No display is needed for console programs.
set -uo pipefail
wine=$1 prefix=$2
shift 2
log=$(mktemp)
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= "$wine" "$@" </dev/null >"$log" 2>&1
status=$?
cat "$log"
rm -f "$log"
exit $status
