#!/usr/bin/env bash
# Checks what a shared library of the project exports: its public API (the symbols that a
# list names must be there) and nothing else of this project: no symbol of a detail
# namespace (the library's internals), of the test support, of an anonymous namespace or
# of OpenSSL, and nothing outside namespace sockets but the standard library's templates
# that the public API instantiates.
# Every exported symbol carries the library's symbol version (its version script).
# Usage: exported_symbols.sh <library.so> <version node> <file of wanted symbols>
#   The file holds one demangled symbol a line; empty lines and lines starting with #
#   are skipped.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <library.so> <version node> <file of wanted symbols>" >&2; exit 2; }
library=$1
node=$2
wanted_file=$3

# The defined dynamic symbols with their versions (name@@node), less the node itself.
versioned=$(nm -D --defined-only --with-symbol-versions "$library" | awk '$2 != "A" { print $3 }')
[ -n "$versioned" ] || { echo "no symbols exported by $library" >&2; exit 1; }
status=0
nm -D --defined-only "$library" | awk '$2 == "A" { print $3 }' | grep -qxF "$node" ||
  { echo "$library defines no symbol version $node" >&2; status=1; }
unversioned=$(grep -vF "@@$node" <<<"$versioned" || true)
if [ -n "$unversioned" ]; then
  echo "symbols exported without the version $node:" >&2
  echo "$unversioned" >&2
  status=1
fi
symbols=$(sed "s/@@$node\$//" <<<"$versioned" | c++filt)

internal=$(grep -E '(^|[^_[:alnum:]])(detail|support)::|anonymous namespace|SSL|BIO|X509' \
  <<<"$symbols" || true)
if [ -n "$internal" ]; then
  echo "internal symbols exported:" >&2
  echo "$internal" >&2
  status=1
fi

# Each exported name belongs to the library (functions, data, and the typeinfo, vtables,
# VTTs and construction vtables that make its classes usable across the library's
# boundary) or to the standard library.
stranger=$(grep -vE '^((typeinfo( name)?|vtable|VTT|construction vtable) for )?(sockets|std)::' \
  <<<"$symbols" || true)
if [ -n "$stranger" ]; then
  echo "symbols outside namespaces sockets and std exported:" >&2
  echo "$stranger" >&2
  status=1
fi

wanted_count=0
while IFS= read -r wanted; do
  case $wanted in '' | '#'*) continue ;; esac
  wanted_count=$((wanted_count + 1))
  if ! grep -qxF "$wanted" <<<"$symbols"; then
    echo "not exported: $wanted" >&2
    status=1
  fi
done <"$wanted_file"
[ $wanted_count -gt 0 ] || { echo "no wanted symbols in $wanted_file" >&2; status=1; }
[ $status -eq 0 ] && echo "ok: $(wc -l <<<"$symbols") symbols, the public API only"
exit $status
