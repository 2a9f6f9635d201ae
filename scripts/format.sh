#!/usr/bin/env bash
# Lays out every C++ source of the project with clang-format (the style is .clang-format at the
# top). With --check it changes nothing and fails, naming each file whose layout differs.
#
#   scripts/format.sh [--check]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
format=${TALLYVET_CLANG_FORMAT:-clang-format-14}
if ! command -v "$format" >/dev/null 2>&1; then
  echo "format: $format is missing; scripts/setup.sh installs it" >&2
  exit 2
fi

mapfile -t files < <(git -C "$here" ls-files -- '*.cpp' '*.h')
cd "$here"
if [ "${1:-}" = "--check" ]; then
  unformatted=()
  for f in "${files[@]}"; do
    if ! "$format" --style=file "$f" | cmp -s - "$f"; then unformatted+=("$f"); fi
  done
  if [ "${#unformatted[@]}" -gt 0 ]; then
    printf 'format: not laid out as .clang-format says (scripts/format.sh fixes it): %s\n' \
      "${unformatted[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files laid out as .clang-format says"
else
  "$format" --style=file -i "${files[@]}"
fi
