#!/usr/bin/env bash
# Installs a build of the library into a private prefix, then builds and runs a consumer
# against it twice: through find_package and through pkg-config.
# Usage: run.sh <build dir> <consumer source dir> <cmake> <c++ compiler> <cxx flags> <linker flags>
set -euo pipefail
build_dir=$1
source_dir=$2
cmake=$3
cxx=$4
cxx_flags=$5
linker_flags=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build_dir" --prefix "$prefix" >/dev/null

echo "--- find_package"
"$cmake" -S "$source_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" >/dev/null
found=$(sed -n 's/^sockets_DIR:PATH=//p' "$work/build/CMakeCache.txt")
case $found in
  "$prefix"/*) ;;
  *) echo "find_package took the package from $found, not from $prefix" >&2; exit 1 ;;
esac
"$cmake" --build "$work/build" >/dev/null
out=$("$work/build/consumer")
[ "$out" = "0.0.0.0" ] || { echo "consumer printed '$out'" >&2; exit 1; }

echo "--- pkg-config"
pc_file=$(find "$prefix" -name sockets.pc)
[ -n "$pc_file" ] || { echo "no sockets.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc_file")
flags=$(pkg-config --cflags --libs sockets)
case $flags in
  *"-I$prefix/"*) ;;
  *) echo "pkg-config points outside the prefix: $flags" >&2; exit 1 ;;
esac
# shellcheck disable=SC2086 # the flags are words
"$cxx" $cxx_flags "$source_dir/main.cpp" $flags $linker_flags -o "$work/consumer-pc"
out=$("$work/consumer-pc")
[ "$out" = "0.0.0.0" ] || { echo "pkg-config consumer printed '$out'" >&2; exit 1; }
echo "ok"
