#!/usr/bin/env bash
# Formats the C++ sources in src/, tests/ and fuzz/ with the root's
# .clang-format. With --check, changes nothing and fails when any file would
# change. Environment: CLANG_FORMAT (default clang-format).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null ||
  { echo "format.sh: $clang_format not found" >&2; exit 2; }

mode=(-i)
case "${1:-}" in
  --check) mode=(--dry-run -Werror) ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

dirs=()
for dir in src tests fuzz; do
  [ -d "$dir" ] && dirs+=("$dir")
done
mapfile -d '' files < <(find "${dirs[@]}" -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)

if [ "${#files[@]}" -eq 0 ]; then
  echo "format.sh: no sources found" >&2
  exit 2
fi
"$clang_format" --style=file "${mode[@]}" "${files[@]}"
