#!/usr/bin/env bash
# End to end on Windows: the cross-built bootstrap.exe under wine against a
# folder store that the Linux kvtstore publishes, with the Windows test
# player, in an install folder whose name is not ASCII. The resources of the
# programs people run (version information, icon, manifest name). Install,
# verify, repair, update, rollback, launch (with an argument outside ASCII),
# a running player, and a game that a launcher stub started and left
# running, each refusing a rebuild of its version (exit 4), the
# self-update that renames the running bootstrap.exe aside and restarts the
# new one (also with its staged file held open by a scanner, killed at
# moments spread over the swap, started from the files it sets aside, beside
# an older bootstrapper still running from .old, and with the process a
# front end started killed under the restarted one), a status file held open
# by a reader (at the end of a rollback, and for the whole of an install), an
# install folder past 260
# characters, kvtstore.exe given a folder name outside ASCII, and both
# programs showing text outside ASCII on a console. Then the
# same store through nginx on a loopback port, which WinHTTP reaches
# (install, repair, a 404, the launch-token POST, and an install that a
# front end stops with the cancel file and the next run resumes).
#
#   bash scripts/windows-e2e.sh      (after the dev and windows builds)
#
# KVTSTORE names the Linux publisher (default build/bin/kvtstore). Ends with
# the line "N passed, N failed" and a non-zero exit code on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$root/build/win
kvtstore=${KVTSTORE:-$root/build/bin/kvtstore}
work=$win/e2e
for f in "$win/bin/bootstrap.exe" "$win/bin/kvtstore.exe" "$win/bin/player.exe" "$kvtstore"; do
  [ -x "$f" ] || { echo "windows-e2e: missing $f (build the dev and windows presets first)" >&2; exit 2; }
done

# The store is on the loopback file system; no proxy may intercept anything.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
# No step takes more than seconds; a wine process that hangs (a unit test
# binary once did, in a fresh prefix) fails its step instead of holding up
# the whole run.
wine_run() { timeout -k 10 300 "$root/cmake/wine-run.sh" "$win/wine" "$@"; }
# A Unix path as the Windows programs see it: wine maps / to drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

passed=0
failed=0
check() {  # check NAME COMMAND...: runs a test step, counts and reports it
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name" >&2
  fi
}

rm -rf "$work"
mkdir -p "$work"
store=$work/store
keys=$work/keys
# A name outside ASCII: paths go through the seam as UTF-16.
install=$work/install-Spiele-ü日本
out=$work/out
err=$work/err

# bootstrap ARGS...: runs the installed copy of bootstrap.exe; sets $code.
bootstrap() {
  wine_run "$install/bootstrap.exe" "$@" >"$out" 2>"$err"
  code=$?
}
expect_code() {  # expect_code WANT ARGS...
  local want=$1
  shift
  bootstrap "$@"
  if [ "$code" != "$want" ]; then
    echo "  bootstrap $* ended with $code, not $want; its error output:" >&2
    sed 's/^/    /' "$err" >&2
    return 1
  fi
}
installed_version() { jq -r .version "$install/launcher/state/current.json" 2>/dev/null; }
installed_dir() { jq -r .dir "$install/launcher/state/current.json" 2>/dev/null; }

publish() {  # publish BUILD_ID RELEASE_DIR [extra component args...]
  local id=$1 dir=$2
  shift 2
  "$kvtstore" publish -store "$store" -keys "$keys" -build-id "$id" \
    player-windows-amd64="$dir" -entry bin/player.exe "$@" >/dev/null
}

echo "== store and first release ($work)"
"$kvtstore" demo-keys "$keys" >/dev/null
"$kvtstore" init -store "$store" -keys "$keys" >/dev/null
rel1=$work/release1
mkdir -p "$rel1/bin" "$rel1/content"
cp "$win/bin/player.exe" "$rel1/bin/player.exe"
# The game that the player started as a launcher stub starts: the same
# program under another name, one object in the store.
cp "$win/bin/player.exe" "$rel1/bin/game.exe"
printf 'release one\n' >"$rel1/content/readme.txt"
head -c 200000 /dev/urandom >"$rel1/content/assets.pak"
publish e2e-1 "$rel1"
mkdir -p "$install"
cp "$win/bin/bootstrap.exe" "$install/bootstrap.exe"
cp "$store/root/1.kvtm" "$install/root.kvtm"
# The install folder's own bootstrap.json names the store, as a front end's would.
printf '{"store":"%s"}' "$store" >"$install/bootstrap.json"

version_line() {
  [ "$(wine_run "$win/bin/bootstrap.exe" version)" = "bootstrap stable-e7" ]
}
check "version prints the label" version_line

t_resources() {  # t_resources EXE DESCRIPTION ASSEMBLY: the program's own resources
  local exe=$1 description=$2 assembly=$3 rc
  rc=$(x86_64-w64-mingw32-windres -i "$win/bin/$exe" -O rc) || return 1
  local want
  for want in 'RT_GROUP_ICON' "FILEVERSION $(x86_64-w64-mingw32-windres -i "$win/bin/bootstrap.exe" -O rc |
    sed -n 's/^ *FILEVERSION //p')" "VALUE \"FileDescription\", \"$description\"" \
    'VALUE "FileVersion", "stable-e7"' "VALUE \"OriginalFilename\", \"$exe\"" \
    "assemblyIdentity type=\"\"win32\"\" name=\"\"$assembly\"\""; do
    grep -qF "$want" <<<"$rc" || { echo "  $exe: no $want" >&2; return 1; }
  done
}
check "bootstrap.exe has its version information, icon and manifest" \
  t_resources bootstrap.exe "Kelvanto bootstrapper" Kelvanto.Bootstrap
check "kvtstore.exe has its own version information, the icon and its own manifest" \
  t_resources kvtstore.exe "Kelvanto engine store publisher" Kelvanto.Kvtstore

t_install() {
  expect_code 0 -no-self-update install || return 1
  [ "$(installed_version)" = 1 ] && [ -f "$install/$(installed_dir)/bin/player.exe" ] &&
    cmp -s "$install/$(installed_dir)/content/assets.pak" "$rel1/content/assets.pak"
}
check "install" t_install
check "verify of a good install" expect_code 0 verify

t_repair() {
  local f=$install/$(installed_dir)/content/readme.txt
  printf 'damaged\n' >"$f"
  bootstrap verify
  [ "$code" != 0 ] || { echo "  verify did not notice the damage" >&2; return 1; }
  expect_code 0 -no-self-update repair || return 1
  grep -q REPAIRED "$out" && [ "$(cat "$f")" = "release one" ] && expect_code 0 verify
}
check "verify finds damage, repair fixes it" t_repair

rel2=$work/release2
cp -r "$rel1" "$rel2"
printf 'release two\n' >"$rel2/content/readme.txt"
# A few bytes of the archive change: the update takes it as a binary patch.
printf 'patched in release two' | dd of="$rel2/content/assets.pak" bs=1 seek=100000 conv=notrunc 2>/dev/null
publish e2e-2 "$rel2"
t_update() {
  expect_code 0 -no-self-update update || return 1
  [ "$(installed_version)" = 2 ] &&
    [ "$(cat "$install/$(installed_dir)/content/readme.txt")" = "release two" ]
}
t_update_by_patch() {
  t_update || return 1
  grep -q '"patched":1,' "$err" && cmp -s "$install/$(installed_dir)/content/assets.pak" "$rel2/content/assets.pak"
}
check "update to the second release, its changed archive as a binary patch" t_update_by_patch

t_rollback() {
  expect_code 0 rollback || return 1
  [ "$(installed_version)" = 1 ] &&
    [ "$(cat "$install/$(installed_dir)/content/readme.txt")" = "release one" ]
}
check "rollback to the first release" t_rollback
check "update again after the rollback" t_update

t_launch() {
  local record=$work/record.json
  expect_code 3 -wait-exit launch -- -record "$record" -exit 3 "two words" || return 1
  grep -q "player started, pid" "$err" || return 1
  # The player got its arguments back exactly, the default log file, and the
  # environment of a launch; the launch left its record.
  jq -e '.args[0:5] == ["-record", .args[1], "-exit", "3", "two words"] and .args[5] == "-logFile"
         and (.args[6] | endswith("\\logs\\player.log")) and (.args | length) == 7' "$record" >/dev/null ||
    { echo "  player arguments: $(jq -c .args "$record")" >&2; return 1; }
  jq -e '[.env[] | split("=")[0]] | index("KELVANTO_ENGINE_VERSION") and index("KELVANTO_DEVICE_ID")
         and index("KELVANTO_INSTALL_ROOT") and index("KELVANTO_BOOTSTRAP_STATUS")' "$record" >/dev/null ||
    { echo "  player environment: $(jq -c .env "$record")" >&2; return 1; }
  jq -e '.pid > 0 and .tokenSource == "placeholder"' "$install/launcher/state/launch.json" >/dev/null &&
    grep -q "player started, engine v2" "$install/logs/player.log"
}
check "launch passes arguments and environment, waits for the exit code" t_launch

t_launch_non_ascii_argument() {
  # Read from the wide command line by both programs, whatever code page
  # the system gives narrow arguments.
  local record=$work/record-arg.json
  expect_code 0 -wait-exit launch -- -record "$(winpath "$record")" "Jérôme-日本" || return 1
  jq -e '.args[2] == "Jérôme-日本"' "$record" >/dev/null ||
    { echo "  player arguments: $(jq -c .args "$record")" >&2; return 1; }
}
check "a launch argument outside ASCII reaches the player as it was given" t_launch_non_ascii_argument

t_running_player_blocks_rebuild() {
  # A player of the installed version runs; a missing file makes the next
  # update rebuild that same version folder, which must wait for the player.
  bootstrap launch -- -sleep 15s
  [ "$code" = 0 ] || { echo "  launch ended with $code" >&2; return 1; }
  sleep 1
  rm -f "$install/$(installed_dir)/content/assets.pak"
  expect_code 4 -no-self-update update || return 1
  grep -q "the player is running from the install folder" "$err" || return 1
  # Once the player has ended the rebuild goes through.
  local waited=0
  while [ $waited -lt 30 ]; do
    bootstrap -no-self-update update
    [ "$code" = 4 ] || break
    sleep 1
    waited=$((waited + 1))
  done
  [ "$code" = 0 ] && [ -f "$install/$(installed_dir)/content/assets.pak" ]
}
check "a running player blocks a rebuild of its version with exit 4" t_running_player_blocks_rebuild

t_stub_player_blocks_rebuild() {
  # A launcher stub: the entry starts the game, another program of the
  # version, and exits at once. The game still runs from the version folder
  # and holds off a rebuild of it as the player itself would.
  local record=$work/record-game.json
  rm -f "$record"
  [ -f "$install/$(installed_dir)/bin/game.exe" ] || return 1
  expect_code 0 launch -- -stub game.exe -record "$(winpath "$record")" -sleep 10s || return 1
  # The game writes its record once it runs; by then the stub has gone.
  local waited=0
  while [ ! -f "$record" ] && [ $waited -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  [ -f "$record" ] || { echo "  the game did not start" >&2; return 1; }
  sleep 1
  rm -f "$install/$(installed_dir)/content/assets.pak"
  expect_code 4 -no-self-update update || return 1
  grep -q "the player is running from the install folder" "$err" || return 1
  # Once the game has ended the rebuild goes through.
  waited=0
  while [ $waited -lt 30 ]; do
    bootstrap -no-self-update update
    [ "$code" = 4 ] || break
    sleep 1
    waited=$((waited + 1))
  done
  [ "$code" = 0 ] && [ -f "$install/$(installed_dir)/content/assets.pak" ]
}
check "a game left running by a launcher stub blocks a rebuild with exit 4" t_stub_player_blocks_rebuild

t_self_update() {
  # The release carries a bootstrapper that differs from the running one (the
  # same program with bytes appended, which Windows ignores). The update
  # stages it; the next start renames the running bootstrap.exe aside, moves
  # the new one into its place and restarts it.
  local newboot=$work/release-boot
  mkdir -p "$newboot"
  { cat "$win/bin/bootstrap.exe"; printf 'kelvanto e2e build'; } >"$newboot/bootstrap.exe"
  publish e2e-3 "$rel2" bootstrap-windows-amd64="$newboot" -entry bootstrap.exe
  expect_code 0 update || return 1
  grep -q "a new bootstrapper is staged" "$err" && [ -f "$install/bootstrap.exe.new" ] || return 1
  expect_code 0 status || return 1
  grep -q "bootstrapper updated; restarting the new binary" "$err" || return 1
  cmp -s "$install/bootstrap.exe" "$newboot/bootstrap.exe" && [ ! -e "$install/bootstrap.exe.new" ] &&
    [ -f "$install/bootstrap.exe.old" ] || return 1
  # The next ordinary start removes the set-aside file and stages nothing.
  expect_code 0 update || return 1
  [ ! -e "$install/bootstrap.exe.old" ] && ! grep -q "staged" "$err"
}
check "self-update renames the running executable and restarts" t_self_update

# The self-update swap as Windows makes it hard: a scanner holding the staged
# file, kills at any moment, an older bootstrapper still running from
# ".old", and a front end that ends the process it started. Each case stages
# by hand (the store keeps its bootstrapper, which the last case puts back).
newboot=$work/release-boot/bootstrap.exe
nextboot=$work/next-boot.exe
{ cat "$win/bin/bootstrap.exe"; printf 'kelvanto e2e build two'; } >"$nextboot"
stage_by_hand() {  # stage_by_hand FILE: FILE staged as the next bootstrapper, with its record
  cp "$1" "$install/bootstrap.exe.new"
  printf '{"hash":"%s","size":%s,"version":9}' "$(sha256sum "$1" | cut -d' ' -f1)" "$(stat -c %s "$1")" \
    >"$install/launcher/state/selfupdate.json"
}
wait_for_file() {  # wait_for_file FILE: up to a minute
  local waited=0
  while [ ! -f "$1" ] && [ $waited -lt 600 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  [ -f "$1" ] || { echo "  $1 did not appear" >&2; return 1; }
}
# start_bootstrap FILE ARGS...: FILE started in the background; sets $run to
# the pid of the Unix process that runs it (which is what dies on kill -9)
# and $started to the one to wait for.
start_bootstrap() {
  local program=$1
  shift
  timeout -k 10 300 "$root/cmake/wine-run.sh" "$win/wine" "$program" "$@" >/dev/null 2>&1 &
  started=$!
  local waited=0
  run=
  while [ -z "$run" ] && [ $waited -lt 100 ]; do
    run=$(pgrep -P "$started" | head -1)
    [ -n "$run" ] || sleep 0.01
    waited=$((waited + 1))
  done
  [ -n "$run" ]
}
no_name_of_a_name() {
  local f
  for f in "$install"/bootstrap.exe.*; do
    case $f in
      *.old.old | *.old.new | *.new.old | *.new.new)
        echo "  $f" >&2
        return 1
        ;;
    esac
  done
}
# recover: what a front end does when bootstrap.exe is missing (docs/windows.md).
recover() {
  [ -f "$install/bootstrap.exe" ] && return 0
  echo "  $1: no bootstrap.exe; starting bootstrap.exe.old" >&2
  [ -f "$install/bootstrap.exe.old" ] || { echo "  neither bootstrap.exe nor bootstrap.exe.old" >&2; return 1; }
  wine_run "$install/bootstrap.exe.old" version >"$out" 2>"$err" || { sed 's/^/    /' "$err" >&2; return 1; }
  [ -f "$install/bootstrap.exe" ]
}

t_self_update_held_new() {
  # A scanner (the test player) holds the staged file open without delete
  # sharing. The start leaves bootstrap.exe in its place and says that the
  # swap waits; a kill while it waits for the scanner leaves everything as
  # it was. Once the scanner lets go, the next start swaps.
  local ready=$work/scanner.json
  stage_by_hand "$nextboot"
  rm -f "$ready"
  timeout -k 10 300 "$root/cmake/wine-run.sh" "$win/wine" "$win/bin/player.exe" \
    -hold "$(winpath "$install/bootstrap.exe.new")" -record "$(winpath "$ready")" -sleep 60s >/dev/null 2>&1 &
  local scanner=$! ok=0
  wait_for_file "$ready" || ok=1
  if [ $ok = 0 ]; then
    expect_code 0 version || ok=1
    grep -q '^self-update: staged bootstrapper not swapped in; the next start tries again: open .*bootstrap\.exe\.new: .* (still so after retrying for 1000ms: another program may hold the file open)$' "$err" ||
      { sed 's/^/    /' "$err" >&2; ok=1; }
    cmp -s "$install/bootstrap.exe" "$newboot" && [ -f "$install/bootstrap.exe.new" ] &&
      [ ! -e "$install/bootstrap.exe.old" ] || { echo "  the files moved" >&2; ok=1; }
    start_bootstrap "$install/bootstrap.exe" version && sleep 0.5 && kill -9 "$run" || ok=1
    wait "$started" 2>/dev/null
    cmp -s "$install/bootstrap.exe" "$newboot" && [ -f "$install/bootstrap.exe.new" ] &&
      [ -f "$install/launcher/state/selfupdate.json" ] || { echo "  the kill left the files moved" >&2; ok=1; }
  fi
  kill "$scanner" 2>/dev/null
  wait "$scanner" 2>/dev/null
  [ $ok = 0 ] || return 1
  expect_code 0 version || return 1
  grep -q "bootstrapper updated; restarting the new binary" "$err" && cmp -s "$install/bootstrap.exe" "$nextboot"
}
check "a staged bootstrapper held open by a scanner leaves bootstrap.exe in place until it is let go" \
  t_self_update_held_new

t_self_update_set_aside_starts() {
  # A swap killed between its two renames leaves no bootstrap.exe: starting
  # bootstrap.exe.old (or bootstrap.exe.new) puts a program back and
  # finishes the swap.
  local started
  for started in old new; do
    cp "$nextboot" "$install/bootstrap.exe.old"
    stage_by_hand "$newboot"
    rm -f "$install/bootstrap.exe"
    wine_run "$install/bootstrap.exe.$started" version >"$out" 2>"$err"
    code=$?
    [ "$code" = 0 ] && [ "$(cat "$err")" = "bootstrapper updated; restarting the new binary" ] ||
      { echo "  bootstrap.exe.$started ended with $code" >&2; sed 's/^/    /' "$err" >&2; return 1; }
    cmp -s "$install/bootstrap.exe" "$newboot" && cmp -s "$install/bootstrap.exe.old" "$nextboot" &&
      [ ! -e "$install/bootstrap.exe.new" ] && no_name_of_a_name || return 1
    cp "$nextboot" "$install/bootstrap.exe"
  done
}
check "with bootstrap.exe missing after a swap was cut short, either file set aside finishes it" \
  t_self_update_set_aside_starts

t_self_update_killed_anywhere() {
  # Kills at moments spread over the start that swaps: afterwards
  # bootstrap.exe runs, or bootstrap.exe.old puts it back, and the next
  # start ends with the staged bootstrapper in place.
  local d
  for d in 0.1 0.15 0.2 0.25 0.3 0.35 0.4 0.45 0.5 0.6 0.8; do
    cp "$nextboot" "$install/bootstrap.exe"
    rm -f "$install/bootstrap.exe.old"
    stage_by_hand "$newboot"
    start_bootstrap "$install/bootstrap.exe" version || return 1
    sleep "$d"
    kill -9 "$run" 2>/dev/null
    wait "$started" 2>/dev/null
    recover "killed after ${d}s" || return 1
    expect_code 0 version || return 1
    cmp -s "$install/bootstrap.exe" "$newboot" && no_name_of_a_name ||
      { echo "  killed after ${d}s: the staged bootstrapper is not in place" >&2; return 1; }
  done
}
check "a start that swaps, killed at any moment, leaves a bootstrapper to start" t_self_update_killed_anywhere

t_self_update_beside_running_old() {
  # An older bootstrapper still runs from bootstrap.exe.old (as it does while
  # it waits for the one it restarted): the swap neither waits for it nor
  # fails, and a later start sweeps it away once it has ended.
  local ready=$work/older.json
  rm -f "$ready"
  cp "$win/bin/player.exe" "$install/bootstrap.exe.old"
  timeout -k 10 300 "$root/cmake/wine-run.sh" "$win/wine" "$install/bootstrap.exe.old" \
    -record "$(winpath "$ready")" -sleep 60s >/dev/null 2>&1 &
  local older=$! ok=0
  wait_for_file "$ready" || ok=1
  if [ $ok = 0 ]; then
    stage_by_hand "$nextboot"
    expect_code 0 version || ok=1
    [ "$(cat "$err")" = "bootstrapper updated; restarting the new binary" ] || { sed 's/^/    /' "$err" >&2; ok=1; }
    cmp -s "$install/bootstrap.exe" "$nextboot" && cmp -s "$install/bootstrap.exe.old" "$newboot" || ok=1
    local retired=("$install"/bootstrap.exe.old-*)
    [ ${#retired[@]} = 1 ] && cmp -s "${retired[0]}" "$win/bin/player.exe" ||
      { echo "  retired: ${retired[*]}" >&2; ok=1; }
  fi
  kill "$older" 2>/dev/null
  wait "$older" 2>/dev/null
  [ $ok = 0 ] || return 1
  expect_code 0 version || return 1
  [ -z "$(cat "$err")" ] && [ "$(echo "$install"/bootstrap.exe.*)" = "$install/bootstrap.exe.*" ] ||
    { echo "  left: $(echo "$install"/bootstrap.exe.*)" >&2; return 1; }
}
check "an older bootstrapper running from bootstrap.exe.old costs the swap nothing" t_self_update_beside_running_old

t_self_update_restart_tied() {
  # A front end kills the bootstrap.exe it started while the restarted one
  # waits for the player: the restarted one, whose pid the status file
  # holds, ends with it; the player runs on. Then the store's bootstrapper
  # goes back in place for the cases after this one.
  local status=$install/launcher/status.json marker=$work/tie-player.json ok=0
  stage_by_hand "$newboot"
  rm -f "$status" "$marker"
  start_bootstrap "$install/bootstrap.exe" -wait-exit launch -- -record "$(winpath "$marker")" -sleep 60s || return 1
  local waited=0
  until jq -e '.phase == "running"' "$status" >/dev/null 2>&1 && [ -f "$marker" ]; do
    [ $waited -lt 600 ] || { echo "  the player did not start" >&2; ok=1; break; }
    sleep 0.1
    waited=$((waited + 1))
  done
  local restarted player
  restarted=$(jq .pid "$status")
  kill -9 "$run"
  wait "$started" 2>/dev/null
  # The player's Unix process, known by its record file's name.
  player=$(pgrep -f -- "$(printf '%s' "$work/tie-player.json" | sed 's/[^A-Za-z0-9]/./g')" | head -1)
  if [ $ok = 0 ]; then
    waited=0
    until bootstrap status && grep -q "^the run that wrote this status (pid $restarted) is no longer running" "$err"; do
      [ $waited -lt 100 ] || { echo "  the restarted bootstrapper (pid $restarted) runs on" >&2; ok=1; break; }
      sleep 0.2
      waited=$((waited + 1))
    done
    [ -n "$player" ] || { echo "  the player ended with the bootstrapper" >&2; ok=1; }
  fi
  [ -z "$player" ] || kill -9 "$player"
  [ $ok = 0 ] || return 1
  expect_code 0 version && expect_code 0 version && cmp -s "$install/bootstrap.exe" "$newboot" &&
    [ "$(echo "$install"/bootstrap.exe.*)" = "$install/bootstrap.exe.*" ]
}
check "killing the bootstrap.exe a front end started ends the restarted one, not the player" \
  t_self_update_restart_tied

t_held_status_file() {
  # A front end polls status.json through the C runtime, whose fopen shares
  # no deletion, and holds it past the half second that the run's last
  # write waits for it: the rollback still succeeds and says on standard
  # error that the file shows an earlier status. The next run writes it.
  local status=$install/launcher/status.json ready=$work/holder.json before
  before=$(cat "$status") || return 1
  rm -f "$ready"
  # Not through wine_run: $! must be timeout's own pid, which passes the
  # kill on to the player.
  timeout -k 10 300 "$root/cmake/wine-run.sh" "$win/wine" "$win/bin/player.exe" \
    -hold "$(winpath "$status")" -record "$(winpath "$ready")" -sleep 60s >/dev/null 2>&1 &
  local holder=$! waited=0
  while [ ! -f "$ready" ] && [ $waited -lt 600 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  local ok=0
  if [ -f "$ready" ]; then
    expect_code 0 rollback || ok=1
  else
    echo "  the reader did not start" >&2
    ok=1
  fi
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  [ $ok = 0 ] || return 1
  grep -q '^warning: the status file still shows an earlier status, not this run.s "done: rolled back to engine v2 ' "$err" ||
    { sed 's/^/    /' "$err" >&2; return 1; }
  [ "$(cat "$status")" = "$before" ] || { echo "  the status file changed" >&2; return 1; }
  expect_code 0 -no-self-update update || return 1
  ! grep -q '^warning:' "$err" && jq -e '.phase == "done"' "$status" >/dev/null
}
check "a status file held open is reported as not updated, and written by the next run" t_held_status_file

t_install_past_a_held_status_file() {
  # A reader that holds status.json for the whole of a fresh install (as
  # Get-Content -Wait does) holds up none of it: every phase comes on the
  # -json lines, the install is whole, and only the last write is told as
  # missed. Once the reader has gone, the next run writes the file.
  local dir=$work/held-install holder ready=$work/held-install.json waited=0
  mkdir -p "$dir/launcher"
  cp "$install/bootstrap.exe" "$install/bootstrap.json" "$store/root/1.kvtm" "$dir/" &&
    mv "$dir/1.kvtm" "$dir/root.kvtm" || return 1
  printf '{"phase":"before"}' >"$dir/launcher/status.json"
  rm -f "$ready"
  timeout -k 10 300 "$root/cmake/wine-run.sh" "$win/wine" "$win/bin/player.exe" \
    -hold "$(winpath "$dir/launcher/status.json")" -record "$(winpath "$ready")" -sleep 60s \
    >/dev/null 2>&1 &
  holder=$!
  while [ ! -f "$ready" ] && [ $waited -lt 600 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  local code=1
  if [ -f "$ready" ]; then
    wine_run "$dir/bootstrap.exe" -json -no-self-update install >"$out" 2>"$err"
    code=$?
  else
    echo "  the reader did not start" >&2
  fi
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  [ "$code" = 0 ] || { sed 's/^/    /' "$err" >&2; return 1; }
  [ "$(jq -rs 'map(.phase) | unique | sort | join(" ")' "$out")" = "done download plan refresh swap" ] &&
    jq -se 'last | .runEnded == true and .filesDone == .filesTotal' "$out" >/dev/null ||
    { echo "  the -json lines miss a phase or the end" >&2; return 1; }
  [ "$(grep -c '^warning: the status file still shows an earlier status' "$err")" = 1 ] &&
    [ "$(cat "$dir/launcher/status.json")" = '{"phase":"before"}' ] || return 1
  wine_run "$dir/bootstrap.exe" verify >/dev/null 2>"$err" || return 1
  ! grep -q '^warning:' "$err" && jq -e '.phase == "done" and .runEnded' "$dir/launcher/status.json" >/dev/null
}
check "an install past a status file held the whole time ends whole, and only its last write is missed" \
  t_install_past_a_held_status_file

t_deep_install_folder() {
  # An install folder past 260 characters installs and verifies. Windows
  # starts no program from there by its long path: the launch goes by the
  # short names, and where the system takes no short name there either
  # (wine does not), it fails saying what to do.
  local deep=$work/deep i
  for i in 1 2 3 4 5 6 7; do deep=$deep/Kelvanto-install-folder-level-$i-0123456789; done
  mkdir -p "$deep"
  local args=(-dir "$(winpath "$deep")" -store "$(winpath "$store")" -anchor "$(winpath "$store/root/1.kvtm")")
  [ ${#deep} -gt 300 ] || return 1
  expect_code 0 "${args[@]}" -no-self-update install || return 1
  expect_code 0 "${args[@]}" verify || return 1
  local record=$work/record-deep.json
  bootstrap "${args[@]}" -wait-exit launch -- -record "$(winpath "$record")" -exit 5
  if [ "$code" = 5 ]; then
    jq -e '.args[0:4] == ["-record", .args[1], "-exit", "5"]' "$record" >/dev/null
  else
    [ "$code" = 1 ] && grep -q " ERROR start .*player\.exe: .*(its path is [0-9]* characters long, more than the 259 that Windows can start a program with, so it was given by its short name; if that keeps failing, install into a folder with a shorter path)$" "$err" ||
      { echo "  launch ended with $code" >&2; sed 's/^/    /' "$err" >&2; return 1; }
  fi
}
check "an install folder past 260 characters installs, verifies and launches or says what to do" t_deep_install_folder

t_kvtstore_non_ascii_argument() {
  local keys=$work/keys-Jérôme-日本
  wine_run "$win/bin/kvtstore.exe" demo-keys "$(winpath "$keys")" >/dev/null 2>"$err" ||
    { sed 's/^/    /' "$err" >&2; return 1; }
  [ -f "$keys/root.key" ] && [ -f "$keys/targets.key.pub" ]
}
check "kvtstore.exe takes a folder name outside ASCII" t_kvtstore_non_ascii_argument

on_console() {  # on_console FILE PROGRAM ARGS...: runs a program on a console, its screen into FILE
  # A pseudo-terminal gives a wine program a console, whose characters come
  # out on the terminal as UTF-8; the escape sequences with which the
  # console draws are dropped, and blanks with them (it moves the cursor
  # over them), and so are line ends: the console wraps long lines.
  local screen=$1
  shift
  timeout -k 10 300 script -qec "$(printf '%q ' "$root/cmake/wine-run.sh" "$win/wine" "$@")" /dev/null \
    </dev/null 2>&1 | sed -E 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1b\][^\x07]*\x07//g' | tr -d '\r\n' >"$screen"
}
t_console_shows_non_ascii() {
  # On a console the programs write characters, not UTF-8 bytes that the
  # console would read through its own code page (J├╝rgen for Jürgen); on
  # pipes and files they keep writing UTF-8, as every other step here reads
  # it. The status lines on standard error name the
  # install folder, the keys kvtstore.exe wrote on standard output theirs.
  local screen=$work/console.txt want
  command -v script >/dev/null || { echo "  no script(1) to make a terminal with" >&2; return 1; }
  on_console "$screen" "$install/bootstrap.exe" -wait-exit launch -- -exit 0 "Jérôme-日本"
  for want in "install-Spiele-ü日本" "Jérôme-日本"; do
    grep -qF "$want" "$screen" || { echo "  bootstrap.exe on a console: no $want in" >&2; sed 's/^/    /' "$screen" >&2; return 1; }
  done
  on_console "$screen" "$win/bin/kvtstore.exe" demo-keys "$(winpath "$work/keys-console-Jürgen-游戏")"
  grep -qF "keys-console-Jürgen-游戏" "$screen" ||
    { echo "  kvtstore.exe on a console:" >&2; sed 's/^/    /' "$screen" >&2; return 1; }
}
check "bootstrap.exe and kvtstore.exe show text outside ASCII on a console" t_console_shows_non_ascii

t_console_unit() {
  # The seam's own test of console output, which CTest runs without a
  # console and so skips.
  local screen=$work/console-unit.txt report=$work/console-unit.xml
  rm -f "$report"
  on_console "$screen" "$win/tests/kvt_platform_tests.exe" --gtest_filter='WriteTextTest.*' \
    "--gtest_output=xml:$(winpath "$report")"
  grep -q 'tests="2" failures="0"' "$report" 2>/dev/null && ! grep -q 'result="skipped"' "$report" ||
    { sed 's/^/    /' "$screen" >&2; return 1; }
}
check "the console test of the seam passes on a console" t_console_unit

# The same store over HTTP: nginx on a loopback port, WinHTTP in the
# bootstrapper. A fresh install folder, then a damaged file repaired over
# HTTP and a store path that does not exist.
source "$root/scripts/nginx.sh"
access_log=$work/nginx-access.log
if command -v nginx >/dev/null && start_nginx "$store" "$work/nginx" "$access_log"; then
  trap stop_nginx EXIT
  store_url=$url/
  http_install=$work/install-http
  mkdir -p "$http_install"
  cp "$win/bin/bootstrap.exe" "$http_install/bootstrap.exe"
  t_http_install() {
    install=$http_install
    : >"$access_log"  # only the install's requests: not the start-up probe
    expect_code 0 -store "$store_url" -anchor "$(winpath "$store/root/1.kvtm")" -no-self-update install || return 1
    [ "$(installed_version)" = 3 ] &&
      cmp -s "$install/$(installed_dir)/content/assets.pak" "$rel2/content/assets.pak"
  }
  check "install over HTTP through WinHTTP" t_http_install
  t_http_connections() {
    # Each answer read to its end leaves its connection to the next request:
    # the lookup of the next root (a 404) and the timestamp, asked for side
    # by side, take a connection each, and every later request goes on one
    # of those or of the downloads' own: the rest of the metadata opens
    # none, the 404's connection serves again, and the whole install needs
    # no more connections than downloads in flight (4 by default).
    local meta all first404 again
    meta=$(awk '$4 ~ /^\/objects\// {exit} {print $1}' "$access_log" | sort -u | wc -l)
    all=$(cut -d' ' -f1 "$access_log" | sort -u | wc -l)
    first404=$(awk '$2 == 404 {print $1; exit}' "$access_log")
    again=$(awk -v c="$first404" '$1 == c && $2 != 404' "$access_log" | wc -l)
    [ "$meta" -le 2 ] && [ "$again" -ge 1 ] && [ "$all" -le 4 ] || {
      echo "  $meta connections for the metadata, $all for $(wc -l <"$access_log") requests" >&2
      sed 's/^/    /' "$access_log" >&2
      return 1
    }
  }
  check "the install over HTTP keeps its connections" t_http_connections
  t_http_repair() {
    local f=$install/$(installed_dir)/content/assets.pak
    head -c 1000 "$rel2/content/assets.pak" >"$f"
    expect_code 0 -store "$store_url" -anchor "$(winpath "$store/root/1.kvtm")" repair &&
      cmp -s "$f" "$rel2/content/assets.pak"
  }
  check "repair over HTTP" t_http_repair
  t_http_missing_store() {
    bootstrap -store "${store_url}no/such/store/" -anchor "$(winpath "$store/root/1.kvtm")" -no-self-update update
    [ "$code" = 1 ] || { echo "  ended with $code" >&2; return 1; }
    grep -q "the store has no timestamp.kvtm" "$err" || { sed 's/^/    /' "$err" >&2; return 1; }
  }
  check "a store path that answers 404 is a store without metadata" t_http_missing_store
  t_http_auth_post() {
    # nginx answers the log-in POST with an error page: the launch fails with
    # the service's status, and nothing starts.
    printf '{"Username":"u","Password":"p"}' >"$work/account.json"
    bootstrap -auth-url "${store_url}auth//" -auth-account "$(winpath "$work/account.json")" launch
    [ "$code" = 1 ] || { echo "  ended with $code" >&2; sed 's/^/    /' "$err" >&2; return 1; }
    grep -q "launch token: mirovex-auth v1/auth/login: HTTP 40[45] " "$err" ||
      { sed 's/^/    /' "$err" >&2; return 1; }
  }
  check "the launch-token POST goes out through WinHTTP" t_http_auth_post
  t_http_cancel() {
    # A front end without a console stops a run by creating launcher\cancel:
    # the download stops as on Ctrl+C, the status says so, the partial
    # download stays and the file goes. The next run resumes with a range.
    install=$work/install-cancel
    rm -rf "$install"
    mkdir -p "$install"
    cp "$win/bin/bootstrap.exe" "$install/bootstrap.exe"
    local anchor status=$install/launcher/status.json
    anchor=$(winpath "$store/root/1.kvtm")
    wine_run "$install/bootstrap.exe" -store "${url}/slow/" -anchor "$anchor" -no-self-update install \
      >"$out" 2>"$err" &
    local run=$! waited=0
    until jq -e '.phase == "download"' "$status" >/dev/null 2>&1 &&
      [ -n "$(find "$install/cache/downloads" -name '*.part' -size +0 2>/dev/null)" ]; do
      if [ $waited -ge 600 ] || ! kill -0 "$run" 2>/dev/null; then
        echo "  the install never got to its download" >&2
        kill "$run" 2>/dev/null
        wait "$run" 2>/dev/null
        return 1
      fi
      sleep 0.1
      waited=$((waited + 1))
    done
    : >"$install/launcher/cancel"
    wait "$run"
    code=$?
    [ "$code" = 1 ] || { echo "  the stopped install ended with $code" >&2; sed 's/^/    /' "$err" >&2; return 1; }
    jq -e '.phase == "error" and .errorKind == "Cancelled" and .runEnded and .runExitCode == 1' "$status" \
      >/dev/null || { echo "  status: $(cat "$status")" >&2; return 1; }
    [ ! -e "$install/launcher/cancel" ] || { echo "  the cancel file is still there" >&2; return 1; }
    grep -q "^stopped; what was downloaded is kept" "$err" || { sed 's/^/    /' "$err" >&2; return 1; }
    [ -n "$(find "$install/cache/downloads" -name '*.part' -size +0)" ] ||
      { echo "  no partial download kept" >&2; return 1; }
    : >"$access_log"
    expect_code 0 -store "$store_url" -anchor "$anchor" -no-self-update install || return 1
    grep -q ' 206 GET /objects/' "$access_log" || { sed 's/^/    /' "$access_log" >&2; return 1; }
    [ "$(installed_version)" = 3 ] && cmp -s "$install/$(installed_dir)/content/assets.pak" "$rel2/content/assets.pak"
  }
  check "a front end stops an install with launcher\\cancel, and the next run resumes" t_http_cancel
  t_http_capped_install() {
    # Under -limit-rate the reader waits for the cap between reads and
    # WinHTTP reads nothing it was not asked for; the install still ends
    # whole. The rate it kept is told, not judged (bench/limit_rate.sh
    # measures the cap).
    install=$work/install-capped
    mkdir -p "$install"
    cp "$win/bin/bootstrap.exe" "$install/bootstrap.exe"
    expect_code 0 -store "$store_url" -anchor "$(winpath "$store/root/1.kvtm")" -no-self-update \
      -limit-rate 256K install || return 1
    [ "$(installed_version)" = 3 ] &&
      cmp -s "$install/$(installed_dir)/content/assets.pak" "$rel2/content/assets.pak" || return 1
    sed -n 's/^result //p' "$err" |
      jq -r '"  \(.downloadedBytes) bytes in \(.seconds * 100 | round / 100) s: \(.downloadedBytes / .seconds / 1024 | round) KiB/s against 256"' >&2
  }
  check "a capped install over HTTP through WinHTTP ends whole" t_http_capped_install
  stop_nginx
else
  failed=$((failed + 1))
  echo "FAIL nginx could not be started on a loopback port" >&2
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
