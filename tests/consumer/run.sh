#!/usr/bin/env bash
# Installs a build of the library (static or shared, as it was built) into a private prefix,
# or takes a prefix that holds one already (the extracted Debian packages, with both), or
# runs the README's own build and install commands, as they stand in its "Build and
# install it" section, on a copy of the source tree into a private prefix; then builds and
# runs a consumer against it: through find_package (a program, and a shared library of the
# consumer's own), once for each form of the library the prefix holds, and with the
# README's pkg-config lines, for the core and the TLS library.
# Usage: run.sh <build dir | --prefix=<dir> | --readme=<source dir>> <consumer source dir>
#               <cmake> <c++ compiler> <cxx flags> <exe linker flags> <shared linker flags>
#               <version>
set -euo pipefail
build_dir=$1
source_dir=$2
cmake=$3
cxx=$4
cxx_flags=$5
linker_flags=$6
shared_linker_flags=$7
version=$8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The lines of the first sh block after the README's heading $2, comments and empty lines
# left out.
readme_block() {
  awk -v heading="$2" '
    $0 == heading { in_section = 1; next }
    in_section && /^```sh$/ { in_block = 1; next }
    in_block && /^```$/ { exit }
    in_block && !/^[[:space:]]*(#|$)/ { print }' "$1"
}

# Checks that the installed programs run from the prefix as they are, with no search path
# set: a shared build's find the library through their relative RUNPATH.
check_installed_programs() {
  for program in didovad echoserve linefeeder; do
    [ -x "$prefix/bin/$program" ] || continue
    out=$(env -u LD_LIBRARY_PATH "$prefix/bin/$program" --version) ||
      { echo "the installed $program does not run: $out" >&2; exit 1; }
    [ "$out" = "$program (sockets) $version" ] ||
      { echo "the installed $program --version: $out" >&2; exit 1; }
  done
}

readme=""
case $build_dir in
  --prefix=*) prefix=${build_dir#--prefix=} ;;
  --readme=*)
    # The README's commands run as written, in a copy of the tree (its build/ holds the
    # presets' builds, which the README's `-B build` must not meet); only the prefix they
    # install to is this test's own.
    library_dir=${build_dir#--readme=}
    readme=$library_dir/README.md
    prefix=$work/prefix
    copy=$work/source
    mkdir "$copy"
    tar -C "$library_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
    commands=$(readme_block "$readme" "### Build and install it")
    [ "$(grep -c -- '--prefix /usr/local$' <<<"$commands")" = 1 ] || {
      echo "the README's install does not end in one --prefix /usr/local:" >&2
      echo "$commands" >&2
      exit 1
    }
    echo "--- the README's build and install"
    while IFS= read -r command; do
      command=${command/%--prefix \/usr\/local/--prefix \"\$prefix\"}
      echo "$command"
      (cd "$copy" && eval "$command") </dev/null >"$work/readme-install.log" 2>&1 || {
        echo "the README's command failed: $command" >&2
        tail -30 "$work/readme-install.log" >&2
        exit 1
      }
      # With the prerequisites that the README names installed, nothing warns.
      if grep -q "CMake Warning" "$work/readme-install.log"; then
        echo "the README's command warns: $command" >&2
        cat "$work/readme-install.log" >&2
        exit 1
      fi
    done <<<"$commands"
    check_installed_programs
    ;;
  *)
    prefix=$work/prefix
    "$cmake" --install "$build_dir" --prefix "$prefix" >/dev/null
    check_installed_programs
    ;;
esac

# What was installed: headers under include/sockets/ only, the generated ones among them,
# none of the library's private headers; the shared library with its version links.
headers=$(cd "$prefix" && find include -type f | sort)
for header in $headers; do
  case $header in
    include/sockets/*.h) ;;
    *) echo "installed outside include/sockets/: $header" >&2; exit 1 ;;
  esac
done
for header in include/sockets/export.h include/sockets/version.h; do
  [ -f "$prefix/$header" ] || { echo "not installed: $header" >&2; exit 1; }
done
for private in socket_access.h naming_lock_state.h support.h; do
  if find "$prefix" -name "$private" | grep -q .; then
    echo "a private header is installed: $private" >&2
    exit 1
  fi
done
libdir=$(dirname "$(find "$prefix" -name 'libsockets.*' -print -quit)")
has_shared=0
has_static=0
if [ -e "$libdir/libsockets.so" ]; then
  has_shared=1
  [ "$(readlink "$libdir/libsockets.so")" = libsockets.so.1 ] &&
    [ "$(readlink "$libdir/libsockets.so.1")" = "libsockets.so.$version" ] || {
    echo "libsockets.so does not lead to libsockets.so.1 and libsockets.so.$version" >&2
    ls -l "$libdir" >&2
    exit 1
  }
fi
[ -f "$libdir/libsockets.a" ] && has_static=1
case $has_shared$has_static in
  00) echo "neither libsockets.so nor libsockets.a" >&2; exit 1 ;;
  10) echo "--- installed: shared library" ;;
  01) echo "--- installed: static library" ;;
  11)
    echo "--- installed: shared and static library"
    # The headers serve both forms only when they are the shared build's: a static build's
    # export.h marks nothing for export.
    grep -q 'visibility("default")' "$prefix/include/sockets/export.h" || {
      echo "export.h is not the shared build's" >&2
      exit 1
    }
    ;;
esac

# Whether a consumer binary loads libsockets.so.1 at run time: exactly when it was linked
# with the shared library ($2, 1 or 0).
check_linkage() {
  local needed=0
  if readelf -d "$1" | grep -q 'NEEDED.*\[libsockets\.so\.1\]'; then needed=1; fi
  [ "$needed" = "$2" ] || { echo "$1: libsockets.so.1 needed: $needed" >&2; exit 1; }
}

expected="0.0.0.0 $version"

# Configures, builds and runs the consumer with find_package in $work/$1, expecting the
# shared library ($2 = 1) or the static one (0); the remaining arguments go to cmake.
consume_with_cmake() {
  local build=$work/$1 shared=$2
  shift 2
  "$cmake" -S "$source_dir" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" -DCMAKE_SHARED_LINKER_FLAGS="$shared_linker_flags" \
    "$@" >/dev/null
  local found
  found=$(sed -n 's/^sockets_DIR:PATH=//p' "$build/CMakeCache.txt")
  case $found in
    "$prefix"/*) ;;
    *) echo "find_package took the package from $found, not from $prefix" >&2; exit 1 ;;
  esac
  "$cmake" --build "$build" >/dev/null
  check_linkage "$build/consumer" "$shared"
  local out
  out=$("$build/consumer")  # a shared library is found through the build's rpath
  [ "$out" = "$expected" ] || { echo "consumer printed '$out'" >&2; exit 1; }
  out=$("$build/consumer_of_module")
  [ "$out" = "SOCKETS.CONNECTION_CLOSED" ] || { echo "consumer_of_module printed '$out'" >&2; exit 1; }
}

# sockets::sockets is the shared library where there is one; SOCKETS_USE_STATIC_LIBS asks
# for the static one, and without one the package is not found.
echo "--- find_package"
consume_with_cmake build-default "$has_shared"
if [ "$has_static" = 1 ]; then
  echo "--- find_package with SOCKETS_USE_STATIC_LIBS"
  consume_with_cmake build-static 0 -DSOCKETS_USE_STATIC_LIBS=ON
else
  echo "--- find_package with SOCKETS_USE_STATIC_LIBS: not found"
  if refusal=$("$cmake" -S "$source_dir" -B "$work/build-no-static" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DSOCKETS_USE_STATIC_LIBS=ON 2>&1); then
    echo "find_package found a static library where there is none" >&2
    exit 1
  fi
  case $refusal in
    *"SOCKETS_USE_STATIC_LIBS is on"*) ;;
    *) echo "find_package failed otherwise: $refusal" >&2; exit 1 ;;
  esac
fi

# The README's pkg-config lines, one for each library ("c++ -std=c++20 main.cpp
# $(pkg-config --cflags --libs <module>) -o app"), run as written in a directory whose
# main.cpp is this test's consumer of that library. c++ is this build's compiler with its
# flags (the sanitizers' among them); for the README's own install, the plain c++.
pc_lines=$(readme_block "$source_dir/../../README.md" "### pkg-config")
pc_file=$(find "$prefix" -name sockets.pc)
[ -n "$pc_file" ] || { echo "no sockets.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc_file")
c++() {
  # shellcheck disable=SC2086 # the flags are words
  command "$cxx" $cxx_flags "$@" $linker_flags
}
# Builds and runs the consumer $2 with the README's line for the module $1; it prints $3.
consume_with_pkg_config() {
  local module=$1 consumer=$2 expected_out=$3 dir=$work/pkg-config-$1
  local line flags out
  line=$(grep -F -- "--libs $module)" <<<"$pc_lines" || true)
  case $line in
    *$'\n'* | "") echo "the README has not one pkg-config line for $module: '$line'" >&2; exit 1 ;;
    "c++ -std=c++20 main.cpp "*" -o app"*) ;;
    *) echo "the README's pkg-config line for $module builds no main.cpp into app: $line" >&2; exit 1 ;;
  esac
  flags=$(pkg-config --cflags --libs "$module")
  case $flags in
    *"-I$prefix/"*) ;;
    *) echo "pkg-config $module points outside the prefix: $flags" >&2; exit 1 ;;
  esac
  case $flags in
    *-std=*) echo "pkg-config $module imposes a language standard: $flags" >&2; exit 1 ;;
  esac
  echo "--- $line"
  mkdir "$dir"
  cp "$consumer" "$dir/main.cpp"
  (cd "$dir" && eval "$line")
  check_linkage "$dir/app" "$has_shared"  # -lsockets takes the shared library first
  out=$(LD_LIBRARY_PATH="$libdir" "$dir/app")
  [ "$out" = "$expected_out" ] || { echo "the $module consumer printed '$out'" >&2; exit 1; }
}
consume_with_pkg_config sockets "$source_dir/main.cpp" "$expected"
# The TLS library, where the prefix has it (the README's install always has it: the README
# asks for OpenSSL): find_package(sockets COMPONENTS tls) in each form, and pkg-config
# sockets-tls; the client's handshake with a peer that speaks no TLS fails as it should.
if find "$libdir" -maxdepth 1 -name 'libsockets-tls.*' | grep -q .; then
  tls_source_dir=$source_dir/tls
  tls_expected=SOCKETS.TLS.TLS_ERROR
  consume_tls_with_cmake() {
    local build=$work/$1
    shift
    "$cmake" -S "$tls_source_dir" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" "$@" >/dev/null
    "$cmake" --build "$build" >/dev/null
    local out
    out=$("$build/tls_consumer")
    [ "$out" = "$tls_expected" ] || { echo "tls_consumer printed '$out'" >&2; exit 1; }
  }
  echo "--- find_package(sockets COMPONENTS tls)"
  consume_tls_with_cmake build-tls
  if [ "$has_shared" = 1 ] && [ "$has_static" = 1 ]; then
    echo "--- find_package(sockets COMPONENTS tls) with SOCKETS_USE_STATIC_LIBS"
    consume_tls_with_cmake build-tls-static -DSOCKETS_USE_STATIC_LIBS=ON
  fi
  consume_with_pkg_config sockets-tls "$tls_source_dir/main.cpp" "$tls_expected"
  if grep -rq "include <openssl/" "$prefix/include"; then
    echo "an installed header includes OpenSSL's" >&2
    exit 1
  fi
elif [ -n "$readme" ]; then
  echo "the README's install holds no TLS library (is libssl-dev installed?)" >&2
  exit 1
fi
echo "ok"
