#!/usr/bin/env bash
# Checks what a shared library of the project exports: its public API (the symbols that a
# list names must be there) and nothing else of this project: no symbol of a detail
# namespace (the library's internals), of the test support, of an anonymous namespace or
# of OpenSSL, and nothing outside namespace sockets but the standard library's templates
# that the public API instantiates.
# Every exported symbol carries the library's symbol version (its version script); with a
# private node, the symbols of that node are exactly those its file lists (the private
# parts the core exports for the TLS library alone), and they are the only detail symbols.
# Usage: exported_symbols.sh <library.so> <version node> <file of wanted symbols>
#          [<private node> <file of private symbols>]
#   Each file holds one demangled symbol a line; empty lines and lines starting with #
#   are skipped.
set -euo pipefail
[ $# -eq 3 ] || [ $# -eq 5 ] || {
  echo "usage: $0 <library.so> <version node> <file of wanted symbols> [<private node> <file>]" >&2
  exit 2
}
library=$1
node=$2
wanted_file=$3
private_node=${4:-}
private_file=${5:-}

# The lines of a list of symbols, without comments and empty lines.
listed() { grep -vE '^(#|$)' "$1" || true; }

# The defined dynamic symbols with their versions (name@@node), less the node itself.
versioned=$(nm -D --defined-only --with-symbol-versions "$library" | awk '$2 != "A" { print $3 }')
[ -n "$versioned" ] || { echo "no symbols exported by $library" >&2; exit 1; }
status=0
nm -D --defined-only "$library" | awk '$2 == "A" { print $3 }' | grep -qxF "$node" ||
  { echo "$library defines no symbol version $node" >&2; status=1; }
if [ -n "$private_node" ]; then
  private=$(grep -F "@@$private_node" <<<"$versioned" | sed "s/@@$private_node\$//" | c++filt | sort || true)
  if [ "$private" != "$(listed "$private_file" | sort)" ]; then
    echo "the private node $private_node holds other symbols than $private_file lists:" >&2
    diff <(listed "$private_file" | sort) <(echo "$private") >&2 || true
    status=1
  fi
  versioned=$(grep -vF "@@$private_node" <<<"$versioned" || true)
fi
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
