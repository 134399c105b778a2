#!/usr/bin/env bash
# The house clang-format over every C++ file of the project.
#   scripts/format.sh          reformat in place
#   scripts/format.sh --check  list the files that drift and fail when there are any
set -euo pipefail
cd "$(dirname "$0")/.."
# The Duktape build unit includes the engine's source after amending its configuration:
# include order matters there, so it keeps its own layout.
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | grep -v '^src/converter/duk')
if [ "${1:-}" = "--check" ]; then
  drift=()
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || drift+=("$f")
  done
  if [ "${#drift[@]}" -gt 0 ]; then
    echo "format: these files drift from .clang-format (run scripts/format.sh):"
    printf '  %s\n' "${drift[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files clean"
else
  clang-format -i "${files[@]}"
fi
