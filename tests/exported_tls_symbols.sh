#!/usr/bin/env bash
# Checks what the TLS shared library exports: its public API (a few of its symbols must be
# there) and nothing else: no symbol of a detail namespace or anonymous one, nothing of
# OpenSSL, and nothing outside namespace sockets but the standard library's templates.
# Every exported symbol carries the library's symbol version (its version script).
# Usage: exported_tls_symbols.sh <libsockets-tls.so> [version node (default SOCKETS_TLS_1.0)]
set -euo pipefail
library=$1
node=${2:-SOCKETS_TLS_1.0}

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

internal=$(grep -E '(^|[^_[:alnum:]])detail::|anonymous namespace|SSL|BIO|X509' <<<"$symbols" || true)
if [ -n "$internal" ]; then
  echo "internal symbols exported:" >&2
  echo "$internal" >&2
  status=1
fi
stranger=$(grep -vE '^((typeinfo( name)?|vtable|VTT|construction vtable) for )?(sockets|std)::' \
  <<<"$symbols" || true)
if [ -n "$stranger" ]; then
  echo "symbols outside namespaces sockets and std exported:" >&2
  echo "$stranger" >&2
  status=1
fi
for wanted in \
    'sockets::tls::client_context::client_context(sockets::tls::client_config const&)' \
    'sockets::tls::server_context::server_context(sockets::tls::server_config const&)' \
    'sockets::tls::tls_socket::receive(std::span<unsigned char, 18446744073709551615ul>)' \
    'sockets::tls::tls_socket::send(std::span<unsigned char const, 18446744073709551615ul>)' \
    'sockets::tls::tls_stream_type::read(sockets::stream_element_array&)' \
    'typeinfo for sockets::tls::tls_error' \
    'typeinfo for sockets::tls::tls_socket' \
    'vtable for sockets::tls::tls_socket'; do
  if ! grep -qxF "$wanted" <<<"$symbols"; then
    echo "not exported: $wanted" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "ok: $(wc -l <<<"$symbols") symbols, the public API only"
exit $status
