#!/usr/bin/env bash
# Checks the Debian packages that scripts/build-debs made: lintian finds no error in them,
# each holds exactly its files and names its dependencies and its Multi-Arch, no
# maintainer script calls ldconfig, and, extracted together into a scratch root (dpkg-deb
# -x: the machine's own package database is never touched), they serve a consumer through
# find_package (shared and static) and pkg-config, the examples of libsockets-doc build
# against them, and their programs (without a RUNPATH) run against the extracted library
# and have their manual pages.
# Usage: tests/packages/run.sh [packages dir (default build/debs/packages)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
packages=${1:-$root/build/debs/packages}
version=$(sed -n 's/^project(sockets VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
deb_version=$version-1
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libs=$packages/libsockets1_${deb_version}_$arch.deb
dev=$packages/libsockets-dev_${deb_version}_$arch.deb
tools=$packages/sockets-tools_${deb_version}_$arch.deb
tls=$packages/libsockets-tls1_${deb_version}_$arch.deb
doc=$packages/libsockets-doc_${deb_version}_all.deb
for deb in "$libs" "$dev" "$tools" "$tls" "$doc"; do
  [ -f "$deb" ] || { echo "missing: $deb" >&2; exit 1; }
done

echo "--- lintian"
# Warnings are reported, errors fail.
lintian --fail-on error "$libs" "$dev" "$tools" "$tls" "$doc"

echo "--- contents"
# Every file and link of a package (no directories), as dpkg-deb lists them.
contents() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 $7 $8 }' | sed 's|^\./||' | sort
}
# The doc files that every package carries.
docs() {
  printf '%s\n' "usr/share/doc/$1/changelog.Debian.gz" "usr/share/doc/$1/changelog.gz" \
    "usr/share/doc/$1/copyright"
}
lib=usr/lib/$multiarch
expect() {
  local deb=$1
  shift
  local expected
  expected=$(printf '%s\n' "$@" | sort)
  if [ "$(contents "$deb")" != "$expected" ]; then
    echo "$(basename "$deb") holds other files than expected:" >&2
    diff <(echo "$expected") <(contents "$deb") >&2 || true
    exit 1
  fi
}
expect "$libs" "$lib/libsockets.so.1->libsockets.so.$version" "$lib/libsockets.so.$version" \
  $(docs libsockets1)
expect "$tls" "$lib/libsockets-tls.so.1->libsockets-tls.so.$version" \
  "$lib/libsockets-tls.so.$version" $(docs libsockets-tls1)
headers=()
for header in addresses all connect_to constants datagrams deadlines detail/language detail/source_location \
    endpoints enumerations errors export iostream link local naming options owned proxy simple sockets stream_io thin \
    thin_pointers timeouts utils version windows_link; do
  headers+=("usr/include/sockets/$header.h")
done
for header in tls tls/context tls/error tls/export tls/session tls/socket tls/stream; do
  headers+=("usr/include/sockets/$header.h")
done
expect "$dev" "${headers[@]}" "$lib/libsockets.a" "$lib/libsockets.so->libsockets.so.1" \
  "$lib/cmake/sockets/sockets-config.cmake" "$lib/cmake/sockets/sockets-config-version.cmake" \
  "$lib/cmake/sockets/sockets-shared-targets.cmake" \
  "$lib/cmake/sockets/sockets-shared-targets-release.cmake" \
  "$lib/cmake/sockets/sockets-static-targets.cmake" \
  "$lib/cmake/sockets/sockets-static-targets-release.cmake" \
  "$lib/pkgconfig/sockets.pc" $(docs libsockets-dev) \
  "$lib/libsockets-tls.a" "$lib/libsockets-tls.so->libsockets-tls.so.1" \
  "$lib/cmake/sockets/sockets-tls-shared-targets.cmake" \
  "$lib/cmake/sockets/sockets-tls-shared-targets-release.cmake" \
  "$lib/cmake/sockets/sockets-tls-static-targets.cmake" \
  "$lib/cmake/sockets/sockets-tls-static-targets-release.cmake" \
  "$lib/pkgconfig/sockets-tls.pc"
programs=(didovad echoserve linefeeder)
expect "$tools" "${programs[@]/#/usr/bin/}" \
  $(printf 'usr/share/man/man1/%s.1.gz\n' "${programs[@]}") $(docs sockets-tools)

# The reference (its pages are many: the index, the units and the classes stand for them),
# the system's jQuery in place of Doxygen's, the examples with their build, and the
# registration with doc-base.
doc_dir=usr/share/doc/libsockets-doc
doc_contents=$(contents "$doc")
for file in "$doc_dir/html/index.html" "$doc_dir/html/simple_8h.html" \
    "$doc_dir/html/classsockets_1_1owned__socket.html" \
    "$doc_dir/html/jquery.js->../../../javascript/jquery/jquery.js" \
    "$doc_dir/examples/CMakeLists.txt" "$doc_dir/examples/http_get.cpp" \
    "$doc_dir/examples/https_get.cpp" \
    usr/share/doc-base/libsockets-doc $(docs libsockets-doc); do
  grep -qxF "$file" <<<"$doc_contents" || { echo "libsockets-doc lacks $file" >&2; exit 1; }
done
stray=$(grep -vE "^($doc_dir/(html|examples)/|usr/share/doc-base/libsockets-doc$|$doc_dir/(changelog|copyright))" \
  <<<"$doc_contents" || true)
[ -z "$stray" ] || { echo "libsockets-doc holds other files: $stray" >&2; exit 1; }
dpkg-deb -f "$doc" Depends | grep -qx 'libjs-jquery' ||
  { echo "libsockets-doc does not depend on libjs-jquery" >&2; exit 1; }

echo "--- Multi-Arch and maintainer scripts"
for pair in "$libs same" "$tls same" "$dev same" "$doc foreign" "$tools no"; do
  deb=${pair% *}
  want=${pair##* }
  got=$(dpkg-deb -f "$deb" Multi-Arch)
  [ "$got" = "$want" ] || { echo "$(basename "$deb"): Multi-Arch '$got', not '$want'" >&2; exit 1; }
  # The ldconfig trigger refreshes the cache: no maintainer script calls ldconfig.
  if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qE '^\./(preinst|postinst|prerm|postrm)$'; then
    echo "$(basename "$deb") has maintainer scripts" >&2
    exit 1
  fi
done

echo "--- dependencies"
# Depends of a package, one per line, versions kept.
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//'; }
exact="libsockets1 (= $deb_version)"
depends "$dev" | grep -qxF "$exact" || { echo "libsockets-dev lacks $exact" >&2; exit 1; }
depends "$tools" | grep -qxF "$exact" || { echo "sockets-tools lacks $exact" >&2; exit 1; }
exact_tls="libsockets-tls1 (= $deb_version)"
depends "$tools" | grep -qxF "$exact_tls" || { echo "sockets-tools lacks $exact_tls" >&2; exit 1; }
depends "$dev" | grep -qxF "$exact_tls" || { echo "libsockets-dev lacks $exact_tls" >&2; exit 1; }
depends "$tls" | grep -qxF "$exact" || { echo "libsockets-tls1 lacks $exact" >&2; exit 1; }
depends "$tls" | grep -q '^libssl3 ' || {
  echo "libsockets-tls1 does not depend on libssl3: $(depends "$tls")" >&2
  exit 1
}
for deb in "$libs" "$tools"; do
  depends "$deb" | grep -q '^libstdc++6 ' || {
    echo "$(basename "$deb") does not depend on libstdc++6: $(depends "$deb")" >&2
    exit 1
  }
done
control=$(mktemp -d)
scratch=$(mktemp -d)
trap 'rm -rf "$control" "$scratch"' EXIT
dpkg-deb -e "$libs" "$control"
grep -qxF "libsockets 1 libsockets1 (>= $deb_version)" "$control/shlibs" ||
  { echo "libsockets1's shlibs: $(cat "$control/shlibs" 2>&1)" >&2; exit 1; }
# The symbols file names the library's symbol version, which every exported symbol carries.
grep -qxF " (symver)SOCKETS_1.0 1.0.0" "$control/symbols" ||
  { echo "libsockets1's symbols: $(cat "$control/symbols" 2>&1)" >&2; exit 1; }
rm -rf "$control" && mkdir "$control"
dpkg-deb -e "$tls" "$control"
grep -qxF "libsockets-tls 1 libsockets-tls1 (>= $deb_version)" "$control/shlibs" ||
  { echo "libsockets-tls1's shlibs: $(cat "$control/shlibs" 2>&1)" >&2; exit 1; }
grep -qxF " (symver)SOCKETS_TLS_1.0 1.0.0" "$control/symbols" ||
  { echo "libsockets-tls1's symbols: $(cat "$control/symbols" 2>&1)" >&2; exit 1; }

echo "--- extracted into $scratch"
for deb in "$libs" "$dev" "$tools" "$tls" "$doc"; do
  dpkg-deb -x "$deb" "$scratch"
done
bash "$root/tests/consumer/run.sh" "--prefix=$scratch/usr" "$root/tests/consumer" cmake c++ \
  "" "" "" "$version"

echo "--- the examples of libsockets-doc, built against the extracted files"
cmake -S "$scratch/$doc_dir/examples" -B "$scratch/examples-build" \
  -DCMAKE_PREFIX_PATH="$scratch/usr" -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$scratch/examples-build" --parallel 4 >/dev/null
for example in http_get https_get; do
  [ -x "$scratch/examples-build/$example" ] || { echo "the example $example did not build" >&2; exit 1; }
done

echo "--- the programs"
for program in "${programs[@]}"; do
  binary=$scratch/usr/bin/$program
  readelf -d "$binary" | grep -q 'NEEDED.*\[libsockets\.so\.1\]' ||
    { echo "$program does not load libsockets.so.1" >&2; exit 1; }
  readelf -d "$binary" | grep -q 'NEEDED.*\[libsockets-tls\.so\.1\]' ||
    { echo "$program does not load libsockets-tls.so.1" >&2; exit 1; }
  ! readelf -d "$binary" | grep -qE 'RUNPATH|RPATH' ||
    { echo "$program carries a library search path: $(readelf -d "$binary" | grep PATH)" >&2; exit 1; }
  loaded=$(LD_LIBRARY_PATH=$scratch/$lib ldd "$binary" | sed -n 's/.*libsockets\.so\.1 => \([^ ]*\).*/\1/p')
  [ "$loaded" = "$scratch/$lib/libsockets.so.1" ] ||
    { echo "$program loads libsockets.so.1 from '$loaded'" >&2; exit 1; }
  out=$(LD_LIBRARY_PATH=$scratch/$lib "$binary" --version)
  [ "$out" = "$program (sockets) $version" ] || { echo "$program --version: $out" >&2; exit 1; }
  warnings=$(gzip -dc "$scratch/usr/share/man/man1/$program.1.gz" | groff -ww -man -z 2>&1)
  [ -z "$warnings" ] || { echo "$program.1: $warnings" >&2; exit 1; }
done
echo "ok"
