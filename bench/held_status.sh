#!/usr/bin/env bash
# A reader that holds launcher\status.json open the whole time, without
# delete sharing (as PowerShell's Get-Content -Wait, a .NET reader with
# FileShare.Read or a virus scanner does), during a fresh install by
# bootstrap.exe under wine: the same install timed with the file held and
# with it free, side by side in the same run, from a folder store.
# Goal: the hold costs the install less than a second.
#
#   bash bench/held_status.sh      (after the dev and windows builds)
#
# The reader is the Windows test player (player.exe -hold), which opens the
# file through the C runtime. Knobs:
#   HELD_RUNS=5          timed runs per case (medians are reported)
#   HELD_FILES=301       files of the release ...
#   HELD_MIB=30          ... and its size
#   HELD_BASELINE=DIR    also run DIR/bootstrap.exe (a build from before a
#                        change), once, with the file held for
#                        HELD_BASELINE_HOLD seconds (default 20) only, since
#                        a build that waits for the file at every change
#                        would take minutes
#   HELD_WRITE_RESULTS=1 write the table into bench/RESULTS.md (0: print only)
#   BENCH_KEEP=1         keep the work folder
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source bench/make_data.sh

runs=${HELD_RUNS:-5}
files=${HELD_FILES:-301}
mib=${HELD_MIB:-30}
baseline=${HELD_BASELINE:-}
baseline_hold=${HELD_BASELINE_HOLD:-20}
win=$src/build/win
kvtstore=$src/build/bin/kvtstore
results=$src/bench/RESULTS.md
component=player-windows-amd64

for tool in hyperfine jq wine; do
  command -v "$tool" >/dev/null || { echo "held-status bench: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
for f in "$win/bin/bootstrap.exe" "$win/bin/player.exe" "$kvtstore"; do
  [ -x "$f" ] || { echo "held-status bench: missing $f (build the dev and windows presets first)" >&2; exit 1; }
done

wine_run() { "$src/cmake/wine-run.sh" "$win/wine" "$@"; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/kvt-held-status.XXXXXX)
holder_pid=""
stop_holder() {
  [ -n "$holder_pid" ] || return 0
  kill "$holder_pid" 2>/dev/null || true
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=""
}
cleanup() {
  stop_holder
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "== release of $files files, $mib MiB, in a folder store" >&2
store=$work/store
keys=$work/keys
"$kvtstore" demo-keys "$keys" >/dev/null
"$kvtstore" init -store "$store" -keys "$keys" >/dev/null
make_mixed_release "$work/release" "$mib" "$files"
"$kvtstore" publish -store "$store" -keys "$keys" -build-id held-1 \
  "$component=$work/release" -entry bin/player.exe >/dev/null
objects_mib=$(du -sm "$store" | cut -f1)

# install DIR [EXE]: an install folder that names the store, with status.json
# already there for a reader to hold.
install_folder() {
  local dir=$1 exe=${2:-$win/bin/bootstrap.exe}
  mkdir -p "$dir/launcher"
  cp "$exe" "$dir/bootstrap.exe"
  cp "$store/root/1.kvtm" "$dir/root.kvtm"
  printf '{"store":"%s"}' "$store" >"$dir/bootstrap.json"
  printf '{"schema":1,"phase":"held"}' >"$dir/launcher/status.json"
}
# What a fresh install starts from; the status file stays (it may be held).
reset_cmd() {
  printf 'rm -rf %q/game %q/cache %q/launcher/state' "$1" "$1" "$1"
}
# hold FILE SECONDS: player.exe holds FILE until it ends; returns once held.
hold() {
  local ready=$work/held.json waited=0
  rm -f "$ready"
  # Not through wine_run: $! must be timeout's own pid, which passes the
  # kill on to the player.
  timeout -k 10 $(($2 + 60)) "$src/cmake/wine-run.sh" "$win/wine" "$win/bin/player.exe" \
    -hold "$(winpath "$1")" -record "$(winpath "$ready")" -sleep "${2}s" >/dev/null 2>&1 &
  holder_pid=$!
  while [ ! -f "$ready" ] && [ $waited -lt 600 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  [ -f "$ready" ] || { echo "held-status bench: the reader did not start" >&2; exit 1; }
}

free=$work/free
held=$work/held
install_folder "$free"
install_folder "$held"
# Warm the wine server and the page cache; check that both installs work.
for dir in "$free" "$held"; do
  eval "$(reset_cmd "$dir")"
  wine_run "$dir/bootstrap.exe" -no-self-update install >/dev/null 2>&1 ||
    { echo "held-status bench: the install in $dir failed" >&2; exit 1; }
done

hold "$held/launcher/status.json" 3600
held_before=$(cat "$held/launcher/status.json")
echo "== $runs fresh installs each, status.json free and held" >&2
hyperfine --runs "$runs" --warmup 1 --export-json "$work/times.json" --style basic \
  --command-name free --prepare "$(reset_cmd "$free")" \
  "$src/cmake/wine-run.sh $win/wine $free/bootstrap.exe -no-self-update install" \
  --command-name held --prepare "$(reset_cmd "$held")" \
  "$src/cmake/wine-run.sh $win/wine $held/bootstrap.exe -no-self-update install" >&2
# One more held run for its output: it succeeds and says the file is behind.
eval "$(reset_cmd "$held")"
held_code=0
wine_run "$held/bootstrap.exe" -no-self-update install >"$work/held.out" 2>"$work/held.err" ||
  held_code=$?
held_after=$(cat "$held/launcher/status.json")
stop_holder
[ "$held_code" = 0 ] || { echo "held-status bench: the held install ended with $held_code" >&2; exit 1; }
[ "$held_after" = "$held_before" ] || { echo "held-status bench: the held file changed" >&2; exit 1; }
warning=$(grep '^warning: the status file still shows an earlier status' "$work/held.err" | head -1 || true)
[ -n "$warning" ] || { echo "held-status bench: no warning about the held file" >&2; exit 1; }

median() { jq -r --arg n "$1" '.results[] | select(.command == $n) | .median' "$work/times.json"; }
range() {
  jq -r --arg n "$1" '.results[] | select(.command == $n) | "\(.min*1000|round/1000)–\(.max*1000|round/1000)"' \
    "$work/times.json"
}
free_s=$(median free)
held_s=$(median held)
extra=$(awk -v h="$held_s" -v f="$free_s" 'BEGIN { printf "%.2f", h - f }')
met=$(awk -v e="$extra" 'BEGIN { print (e < 1 ? "yes" : "**no**") }')

baseline_row=""
if [ -n "$baseline" ]; then
  echo "== $baseline/bootstrap.exe once, status.json held for ${baseline_hold}s" >&2
  old=$work/baseline
  install_folder "$old" "$baseline/bootstrap.exe"
  eval "$(reset_cmd "$old")"
  wine_run "$old/bootstrap.exe" -no-self-update install >/dev/null 2>&1 || true
  eval "$(reset_cmd "$old")"
  hold "$old/launcher/status.json" "$baseline_hold"
  t0=$(date +%s.%N)
  wine_run "$old/bootstrap.exe" -no-self-update install >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  stop_holder
  old_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  old_extra=$(awk -v o="$old_s" -v f="$free_s" 'BEGIN { printf "%.1f", o - f }')
  baseline_row="| the build before, status.json held for the first ${baseline_hold} s only (one run) | ${old_s} s | ${old_extra} s | | |"
fi

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
elapsed=$(($(date +%s) - started))
table=$(
  cat <<EOF
\`bash bench/held_status.sh\`, $(date -u +%Y-%m-%d), $(nproc) cores shared with other work (load average $load_start at the start, $load_end at the end), in ${elapsed} s; bootstrap.exe from \`build/win/bin\` under $(wine --version 2>/dev/null).
A fresh install from a folder store of $files files ($mib MiB, ${objects_mib} MiB of objects), timed with hyperfine (median of $runs runs, fastest and slowest in brackets), while \`player.exe -hold\` keeps \`launcher\\status.json\` open through the C runtime (no delete sharing) for the whole series, and with the file free.

| Case | Time | Extra for the hold | Goal | Met |
|---|---|---|---|---|
| status.json free | $(printf '%.2f' "$free_s") s ($(range free)) | | | |
| status.json held the whole time | $(printf '%.2f' "$held_s") s ($(range held)) | $extra s | < 1 s | $met |
$baseline_row

Every held run ends with exit code 0 and the file as the reader saw it; standard error says so:
\`${warning:0:160}…\`
EOF
)
echo "$table"
if [ "${HELD_WRITE_RESULTS:-1}" = 1 ]; then
  python3 - "$results" "$table" <<'PY'
import sys
path, table = sys.argv[1], sys.argv[2]
text = open(path).read()
begin, end = "<!-- bench/held_status.sh writes from here -->", "<!-- bench/held_status.sh writes up to here -->"
block = begin + "\n" + table.strip() + "\n" + end
if begin in text:
    text = text[: text.index(begin)] + block + text[text.index(end) + len(end):]
else:
    text = text.rstrip("\n") + "\n\n## A reader holding the status file (Windows, under wine)\n\n" + block + "\n"
open(path, "w").write(text)
PY
  echo "written to $results" >&2
fi
