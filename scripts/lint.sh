#!/usr/bin/env bash
# The naming check of .clang-tidy (see docs/conventions.md) over every C++
# file of the project: the files the dev build compiles through its compile
# commands, and the Windows-only files through the Windows build's, parsed
# for the mingw-w64 target. Needs both builds configured (cmake --preset dev,
# cmake --preset windows), and the fuzz targets when their build is; exits
# non-zero after the first pass with a finding.
#   bash scripts/lint.sh [-fix]   -fix: rename what does not match, in place
set -euo pipefail
cd "$(dirname "$0")/.."

llvm=/usr/lib/llvm-19/bin
fix=()
[ "${1:-}" = "-fix" ] && fix=(-fix)
jobs=$(nproc)

# Everything the dev build compiles (generated files under build/ excluded).
"$llvm/run-clang-tidy" -clang-tidy-binary "$llvm/clang-tidy" \
  -clang-apply-replacements-binary "$llvm/clang-apply-replacements" \
  -p build -quiet -j "$jobs" "${fix[@]}" -header-filter="^$PWD/(src|tools|tests|bench)/" \
  "^$PWD/(src|tools|tests|bench)/"

# What only the Windows build compiles.
"$llvm/run-clang-tidy" -clang-tidy-binary "$llvm/clang-tidy" \
  -clang-apply-replacements-binary "$llvm/clang-apply-replacements" \
  -p build/win -quiet -j "$jobs" "${fix[@]}" -extra-arg=--target=x86_64-w64-mingw32 \
  -header-filter="^$PWD/src/(platform/windows/|store/winhttp_)" \
  "^$PWD/src/(platform/windows/|store/winhttp_|testing/.*_windows)"

# The fuzz targets, once their build is configured (scripts/fuzz.sh does it).
if [ -f build-fuzz/compile_commands.json ]; then
  "$llvm/run-clang-tidy" -clang-tidy-binary "$llvm/clang-tidy" \
    -clang-apply-replacements-binary "$llvm/clang-apply-replacements" \
    -p build-fuzz -quiet -j "$jobs" "${fix[@]}" -header-filter="^$PWD/fuzz/" "^$PWD/fuzz/"
fi
