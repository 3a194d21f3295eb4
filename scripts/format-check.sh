#!/usr/bin/env bash
# Checks that every C++ line changed since BASE follows .clang-format; lines nobody touched since the rule took
# effect stay as they are. Usage: scripts/format-check.sh [BASE] (default: the commit the rule took effect at).
# To fix what it reports: git clang-format-14 --binary clang-format-14 BASE
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-6d9cbb23a0d23c3179adb3d28d521305f565a257}
out=$(git clang-format-14 --binary clang-format-14 --diff --extensions cpp,hpp,h "$base" 2>&1)
case "$out" in
  "no modified files to format" | "clang-format did not modify any files" | "")
    echo "format-check: changed C++ lines since ${base:0:12} follow .clang-format"
    ;;
  *)
    printf '%s\n' "$out"
    echo "format-check: the lines above do not follow .clang-format; fix them with:" >&2
    echo "  git clang-format-14 --binary clang-format-14 $base" >&2
    exit 1
    ;;
esac
