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
      wineboot -i >/dev/null 2>&1 9>&- || true
      wineserver -w 9>&-
    fi
  ) 9>"$prefix.lock"
fi
# The first wine process of a session starts the wineserver and wine's own
# background processes, which live on (the server is made persistent, so
# later starts take a fraction of a second instead of seconds) and would keep
# whatever output pipe they inherited open: a test runner reading this
# program's output would never see its end. So they are started here, once,
# with nothing attached.
# The server's socket lies in a folder named after the prefix's device and
# inode, under /tmp/.wine-UID or (Debian) a /tmp/wine-XXXXXX folder.
server=server-$(stat -c %D "$prefix")-$(printf '%x' "$(stat -c %i "$prefix")")
running() { compgen -G "/tmp/*wine*/$server/socket" >/dev/null; }
if ! running; then
  (
    flock 9
    if ! running; then
      # Without the lock's descriptor: the server and wine's background
      # processes outlive this script and would hold the lock for ever.
      wineserver -p600 9>&-
      wine cmd /c exit 9>&-
    fi
  ) 9>"$prefix.lock" </dev/null >/dev/null 2>&1
fi
exec wine "$@"
