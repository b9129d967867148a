#!/usr/bin/env bash
# Unpacks the Windows ZIP (scripts/build-windows-zip) into a private directory, checks what
# it holds, then builds this directory's consumer against it with mingw-w64 (the project's
# toolchain file) and runs it under Wine: through find_package, once with the DLL and once
# with the static library (SOCKETS_USE_STATIC_LIBS), and with pkg-config. The programs the
# ZIP holds, if any, answer --version under Wine from its bin/ as they are.
# Wine runs in $WINEPREFIX (run-tests' windows stage sets it), else in a prefix of its own.
# Usage: run.sh <zip> <cmake toolchain file>
set -euo pipefail
[ -f "${1:-}" ] || { echo "run.sh: no ZIP at '${1:-}'" >&2; exit 1; }
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
toolchain=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)
mingw=x86_64-w64-mingw32

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$work/wine}

cmake -E make_directory "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
tops=("$work"/unpacked/*)
[ ${#tops[@]} = 1 ] && [ -d "${tops[0]}" ] ||
  { echo "the ZIP holds not one folder at its top: ${tops[*]##*/}" >&2; exit 1; }
prefix=${tops[0]}
name=${prefix##*/}
version=${name#sockets-}
version=${version%-win64}
[ "$name" = "sockets-$version-win64" ] || { echo "the ZIP's folder: $name" >&2; exit 1; }
echo "--- unpacked: $name"

# What it holds: the DLL and what it loads, its import library and the static library, the
# headers (under include/sockets/ only, the shared build's export.h among them), the CMake
# package with both forms' targets, the pkg-config file.
for file in bin/libsockets.dll bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll \
    bin/libwinpthread-1.dll lib/libsockets.dll.a lib/libsockets.a include/sockets/sockets.h \
    include/sockets/export.h include/sockets/version.h lib/cmake/sockets/sockets-config.cmake \
    lib/cmake/sockets/sockets-config-version.cmake lib/cmake/sockets/sockets-shared-targets.cmake \
    lib/cmake/sockets/sockets-static-targets.cmake lib/pkgconfig/sockets.pc; do
  [ -f "$prefix/$file" ] || { echo "not in the ZIP: $file" >&2; exit 1; }
done
if (cd "$prefix" && find include -type f) | grep -v '^include/sockets/.*\.h$'; then
  echo "installed outside include/sockets/ (above)" >&2
  exit 1
fi
grep -q 'dllexport' "$prefix/include/sockets/export.h" ||
  { echo "export.h is not the shared build's" >&2; exit 1; }

# The DLLs an .exe imports, one a line.
imports() { "$mingw-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }
# A directory as Windows sees it under Wine (drive Z: is the root).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
bin_path=$(windows_path "$prefix/bin")

# The programs, from bin/ as they are: Windows finds the DLLs beside them.
for program in didovad echoserve linefeeder; do
  [ -f "$prefix/bin/$program.exe" ] || continue
  out=$(cd "$work" && timeout 120 wine "$prefix/bin/$program.exe" --version | tr -d '\r') ||
    { echo "$program.exe --version failed: $out" >&2; exit 1; }
  [ "$out" = "$program (sockets) $version" ] ||
    { echo "$program.exe --version: $out" >&2; exit 1; }
  echo "--- $program.exe --version: $out"
done

# Runs the consumer $1 under Wine, with the ZIP's bin/ on the DLL search path when $2 is 1;
# it passes every check.
run_consumer() {
  local exe=$1 with_bin=$2 out status=0
  if [ "$with_bin" = 1 ]; then
    out=$(cd "$work" && WINEPATH=$bin_path timeout 120 wine "$exe" 2>&1) || status=$?
  else
    out=$(cd "$work" && timeout 120 wine "$exe" 2>&1) || status=$?
  fi
  out=$(tr -d '\r' <<<"$out")
  echo "$out"
  [ "$status" = 0 ] && [ "$(tail -1 <<<"$out")" = "windows consumer: 4 passed, 0 failed" ] &&
    [ "$(head -1 <<<"$out")" = "sockets $version" ] ||
    { echo "$exe: exit status $status" >&2; exit 1; }
}

# Configures, builds and runs the consumer with find_package in $work/$1, expecting the
# DLL ($2 = 1) or the static library (0); the remaining arguments go to cmake.
consume_with_cmake() {
  local build=$work/$1 shared=$2
  shift 2
  cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -Dsockets_DIR="$prefix/lib/cmake/sockets" "$@" >/dev/null
  local found
  found=$(sed -n 's/^sockets_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ "$found" = "$prefix/lib/cmake/sockets" ] ||
    { echo "find_package took the package from $found, not from $prefix" >&2; exit 1; }
  cmake --build "$build" >/dev/null
  local exe=$build/windows_consumer.exe dlls
  dlls=$(imports "$exe")
  if [ "$shared" = 1 ]; then
    grep -qx libsockets.dll <<<"$dlls" || { echo "$exe does not load libsockets.dll" >&2; exit 1; }
  else
    # Static: the library and the C++ runtime are in the .exe, which runs alone.
    if grep -Eqx 'libsockets.dll|libstdc\+\+-6.dll' <<<"$dlls"; then
      echo "$exe loads DLLs a static link leaves out: $dlls" >&2
      exit 1
    fi
  fi
  run_consumer "$exe" "$shared"
}

# A program linked with the DLL uses the C++ runtime's DLL as the library does (one runtime:
# the DLL's error conditions are the program's): the toolchain file links it so when
# BUILD_SHARED_LIBS is on.
echo "--- find_package: the DLL"
consume_with_cmake build-shared 1 -DBUILD_SHARED_LIBS=ON
echo "--- find_package with SOCKETS_USE_STATIC_LIBS: the static library"
consume_with_cmake build-static 0 -DSOCKETS_USE_STATIC_LIBS=ON

# pkg-config's sockets, the ZIP's only: -lsockets finds the import library first.
echo "--- pkg-config sockets"
flags=$(PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --cflags --libs sockets)
case $flags in
  *"-I$prefix/"*) ;;
  *) echo "pkg-config sockets points outside the ZIP's folder: $flags" >&2; exit 1 ;;
esac
mkdir "$work/pkg-config"
# shellcheck disable=SC2086 # the flags are words
"$mingw-g++-posix" -std=c++20 -O2 "$here/main.cpp" $flags -o "$work/pkg-config/app.exe"
grep -qx libsockets.dll <<<"$(imports "$work/pkg-config/app.exe")" ||
  { echo "the pkg-config consumer does not load libsockets.dll" >&2; exit 1; }
run_consumer "$work/pkg-config/app.exe" 1
echo "ok"
