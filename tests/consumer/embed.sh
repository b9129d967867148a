#!/usr/bin/env bash
# Builds a consumer that embeds the library's source tree, once with add_subdirectory and
# once with FetchContent: the consumer runs, none of the library's tests, programs,
# examples or benchmarks is built, and the consumer's install holds its program alone.
# Usage: embed.sh <library source dir> <cmake> <c++ compiler> <cxx flags> <exe linker flags>
#                 <version>
set -euo pipefail
source_dir=$1
cmake=$2
cxx=$3
cxx_flags=$4
linker_flags=$5
version=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for embedding in add_subdirectory FetchContent; do
  echo "--- $embedding"
  build=$work/$embedding
  "$cmake" -S "$source_dir/tests/consumer/embedded" -B "$build" \
    -DSOCKETS_EMBEDDING="$embedding" -DSOCKETS_SOURCE_DIR="$source_dir" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" >/dev/null
  "$cmake" --build "$build" --parallel 4 >/dev/null
  out=$("$build/consumer")
  [ "$out" = "0.0.0.0 $version" ] || { echo "consumer printed '$out'" >&2; exit 1; }
  built=$(find "$build" -type f -perm -u+x \( -name '*_test' -o -name echoserve \
    -o -name linefeeder -o -name didovad -o -name sockets-bench \) | sort)
  [ -z "$built" ] || { echo "built for the library's developers: $built" >&2; exit 1; }
  "$cmake" --install "$build" --prefix "$work/prefix-$embedding" >/dev/null
  installed=$(cd "$work/prefix-$embedding" && find . -type f | sort)
  [ "$installed" = "./bin/consumer" ] || {
    echo "the consumer's install holds more than its program:" >&2
    echo "$installed" >&2
    exit 1
  }
done
echo "ok"
