#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for a bounded time,
# starting from the small seed corpus kept in fuzz/corpus. New inputs found
# go to a scratch folder, so the repository's corpus only changes by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
cmake --preset fuzz >/dev/null
targets=$(sed -n '/^set(KVT_FUZZ_TARGETS/,/^)/p' fuzz/CMakeLists.txt | grep -o 'fuzz_[a-z0-9_]*')
cmake --build --preset fuzz --target $targets
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for t in $targets; do
  name=${t#fuzz_}
  mkdir -p "$scratch/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $t for ${seconds}s"
  "build-fuzz/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 "$scratch/$name" "${seeds[@]}" 2>"$scratch/$name.log" ||
    { tail -50 "$scratch/$name.log"; echo "fuzz: $t failed"; exit 1; }
done
echo "fuzz: all targets ran ${seconds}s without a failure"
