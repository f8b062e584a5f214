# The figures bench/busy.sh gathers from the benchmarks it runs (sourced,
# not run). With BENCH_FIGURES=FILE set, each benchmark adds a line per
# figure to FILE, tab-separated:
#
#   ID  CONDITION  CASE  BOOTSTRAP  BASELINE  COMPARED  GOAL  MET
#
# CONDITION is "quiet" or "load" (the second process of
# bench/second_process.sh running); BASELINE is curl's figure, or what the
# case compares with; an empty cell is shown as "—". Without BENCH_FIGURES
# this does nothing.

figure() {
  [ -n "${BENCH_FIGURES:-}" ] || return 0
  local IFS=$'\t'
  echo "$*" >>"$BENCH_FIGURES"
}
