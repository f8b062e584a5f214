#!/usr/bin/env bash
# Runs a Windows program under wine in the build's own wine prefix:
#   wine-run.sh PREFIX_DIR PROGRAM.exe [ARGS...]
# The prefix is created on first use, headless (no desktop, no Mono or Gecko
# installers), and a persistent wineserver keeps later starts fast (a cold
# start costs seconds, a warm one a fraction of a second). Wine's own debug
# chatter is switched off so that the program's output is all there is.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export DISPLAY=
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  # Two test processes may start at once; one creates the prefix.
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
    fi
  ) 9>"$prefix.lock"
fi
# A server that is already running answers at once; otherwise this starts
# one that stays until `wineserver -k` (or ten minutes of idleness).
wineserver -p600 >/dev/null 2>&1 || true
exec wine "$@"
