#!/usr/bin/env bash
# Checks that the native sources are written as .clang-format says, changing
# nothing: lists each file clang-format would change, and fails if any.
# `tools/check_format.sh --fix` formats them in place instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=(--dry-run --Werror)
[[ "${1:-}" == "--fix" ]] && mode=(-i)

# The files git knows, so build folders and generated tables are left out.
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' \
  'bench/*.hpp' 'tools/*.cpp' 'config/*.hpp')
((${#files[@]})) || exit 0
clang-format --style=file "${mode[@]}" "${files[@]}"
