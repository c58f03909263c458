#!/usr/bin/env bash
# Syntax-checks the Windows bindings against the real Windows headers.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++-posix
command -v "$CXX" >/dev/null || CXX=x86_64-w64-mingw32-g++
mapfile -t files < <(find src -path '*/windows/*.cpp' | sort)
[ ${#files[@]} -gt 0 ] || { echo "no Windows sources"; exit 1; }
for f in "${files[@]}"; do
  "$CXX" -std=c++23 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers \
    -DWIN32 -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -Isrc "$f"
  echo "ok $f"
done
