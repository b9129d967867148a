#!/usr/bin/env bash
# Checks that each layer of src/ includes only what is below it: the folders from the
# bottom up are platform, naming, core, io, local, then tls and the short layer (the files
# at the top of src/). A private header is named by its folder ("core/loop.h"), a public
# one by the layer that declares it (the table below). Public headers are checked the same
# way among themselves.
# Usage: include_layers.sh <source tree>
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <source tree>" >&2; exit 2; }
cd "$1"
layers=(platform naming core io local tls top)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
declare -A public=(
  [thin.h]=platform [thin_pointers.h]=platform [constants.h]=platform [errors.h]=platform
  [utils.h]=platform [windows_link.h]=platform [link.h]=platform [export.h]=platform
  [version.h]=platform [enumerations.h]=platform [detail/language.h]=platform
  [detail/source_location.h]=platform
  [naming.h]=naming [addresses.h]=naming
  [sockets.h]=core [owned.h]=core [deadlines.h]=core [timeouts.h]=core [options.h]=core
  [endpoints.h]=core [connect_to.h]=core
  [datagrams.h]=io [stream_io.h]=io [iostream.h]=io [proxy.h]=io
  [local.h]=local
  [tls.h]=tls [simple.h]=top [all.h]=top)
layer_of_public() {
  case $1 in tls/*) echo tls ;; *) echo "${public[$1]:-}" ;; esac
}
status=0
# Every public header has a layer, so that a new one is placed.
while IFS= read -r header; do
  name=${header#include/sockets/}
  if [ -z "$(layer_of_public "$name")" ]; then
    echo "include/sockets/$name has no layer in $0" >&2
    status=1
  fi
done < <(find include/sockets -name '*.h' | sort)
check() {  # file, its layer, the layer it includes, the include
  if [ -n "$3" ] && [ "${rank[$3]}" -gt "${rank[$2]}" ]; then
    echo "$1 ($2) includes $4 ($3), which is above it" >&2
    status=1
  fi
}
while IFS= read -r file; do
  relative=${file#src/}
  layer=top
  case $relative in */*) layer=${relative%%/*} ;; esac
  while IFS= read -r included; do
    case $included in
      sockets/*) check "$file" "$layer" "$(layer_of_public "${included#sockets/}")" "$included" ;;
      */*) check "$file" "$layer" "${included%%/*}" "$included" ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.h' -o -name '*.cpp' | sort)
while IFS= read -r file; do
  name=${file#include/sockets/}
  while IFS= read -r included; do
    check "$file" "$(layer_of_public "$name")" "$(layer_of_public "${included#sockets/}")" \
      "$included"
  done < <(sed -n 's/^#include "\(sockets\/[^"]*\)".*/\1/p' "$file")
done < <(find include/sockets -name '*.h' | sort)
[ $status -eq 0 ] && echo "ok: every layer includes only what is below it"
exit $status
