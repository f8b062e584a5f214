# The second process of the busy-machine figures (sourced, not run): random
# bytes written to the same disk as the run's files, 1 GiB at a time, again
# and again, which keeps about one core busy making them and the disk busy
# taking them, as a player's machine always has something else going on (a
# recording, a download, an update of another program).
#
#   start_second_process FILE [PREFIX...]   PREFIX runs it (taskset -c 2,3)
#   stop_second_process                     and FILE is removed

second_process_pid=""
second_process_file=""

start_second_process() {
  second_process_file=$1
  shift
  "$@" bash -c 'trap "kill \$c 2>/dev/null; exit" TERM
    while :; do dd if=/dev/urandom of="$1" bs=1M count=1024 status=none & c=$!; wait $c; done' \
    second-process "$second_process_file" &
  second_process_pid=$!
}

stop_second_process() {
  [ -n "$second_process_pid" ] || return 0
  kill "$second_process_pid" 2>/dev/null || true
  wait "$second_process_pid" 2>/dev/null || true
  second_process_pid=""
  rm -f "$second_process_file"
}

# What the results say of it.
second_process_text="a second process wrote random bytes to the same disk (\`dd\` from \`/dev/urandom\`, about one core) throughout"
