#!/usr/bin/env bash
# A translation unit of C++17 that includes any public header fails at once with the
# reason (the language the headers need), not with the first C++20 name it meets.
# Usage: language_check.sh <compiler> <include dir>...
set -euo pipefail
compiler=$1
shift
includes=()
for dir in "$@"; do includes+=("-I$dir"); done
status=0
for header in sockets/all.h sockets/sockets.h sockets/constants.h sockets/errors.h; do
  if out=$(echo "#include \"$header\"" | "$compiler" -std=c++17 -fsyntax-only "${includes[@]}" -x c++ - 2>&1); then
    echo "$header compiles as C++17" >&2
    status=1
  else
    first=$(grep -m1 -E ': (fatal )?error' <<<"$out" || true)
    if ! grep -qF 'The sockets library needs C++20 or later' <<<"$first"; then
      echo "$header as C++17: the first error is not the language one: $first" >&2
      status=1
    fi
  fi
done
exit $status
