#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from the house style
# (.clang-format, Debian's clang-format 14). Reformat with:
#   git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format-14 -i
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
if ! command -v "$format" >/dev/null; then
  echo "check_format: $format is missing (apt-get install clang-format-14)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.h')
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if "$format" --dry-run --Werror "${files[@]}" 2>"$report"; then
  echo "check_format: ${#files[@]} files follow the house style"
  exit 0
fi
grep -E '^[^ ].*: error:' "$report" | cut -d: -f1 | sort -u | sed 's/^/unformatted: /'
exit 1
