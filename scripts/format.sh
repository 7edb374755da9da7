#!/usr/bin/env bash
# Lays out the C++ as .clang-format says; with --check it changes nothing and
# names each file whose layout differs (CI fails on any).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h' ':!:third_party/**')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
