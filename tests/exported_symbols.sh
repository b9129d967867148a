#!/usr/bin/env bash
# Checks what the shared library exports: the public API (a few of its symbols must be
# there) and nothing else of this project: no symbol of a detail namespace (the library's
# internals) or of the test support, and nothing outside namespace sockets but the
# standard library's templates that the public API instantiates.
# Every exported symbol carries the library's symbol version (its version script).
# Usage: exported_symbols.sh <libsockets.so> [version node (default SOCKETS_1.0)]
set -euo pipefail
library=$1
node=${2:-SOCKETS_1.0}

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

internal=$(grep -E '(^|[^_[:alnum:]])(detail|support)::|anonymous namespace' <<<"$symbols" || true)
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

for wanted in \
    'sockets::socket_fd::send(std::span<unsigned char const, 18446744073709551615ul>)' \
    'sockets::get_line[abi:cxx11](sockets::socket_fd&)' \
    'sockets::get_line(sockets::socket_fd&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >&)' \
    'sockets::naming::naming_lock' \
    'sockets::naming::naming_lock_type::lock()' \
    'sockets::naming::get_peer_port(sockets::socket_fd const&)' \
    'sockets::naming::peer_endpoint(sockets::socket_fd const&)' \
    'sockets::naming::parse_address6(std::basic_string_view<char, std::char_traits<char> >)' \
    'sockets::set_ipv6_only(sockets::socket_fd&, bool)' \
    'sockets::connect_to(std::basic_string_view<char, std::char_traits<char> >, int, std::chrono::duration<long, std::ratio<1l, 1000000000l> >)' \
    'sockets::send_to(sockets::socket_fd&, std::span<unsigned char const, 18446744073709551615ul>, sockets::naming::address const&, int)' \
    'sockets::join_group(sockets::socket_fd&, sockets::naming::address const&, sockets::naming::address const&)' \
    'sockets::stream_io::input_string[abi:cxx11](sockets::stream_io::root_stream_type&)' \
    'sockets::thin::c_poll(sockets::thin::pollfd*, unsigned int, int)' \
    'sockets::windows_link::start_up()' \
    'sockets::run_main(std::function<void ()> const&)' \
    'sockets::set_receive_timeout(sockets::socket_fd&, std::chrono::duration<long, std::ratio<1l, 1000000000l> >)' \
    'sockets::connect(sockets::socket_fd&, std::basic_string_view<char, std::char_traits<char> >, int, std::chrono::duration<long, std::ratio<1l, 1000000000l> >)' \
    'typeinfo for sockets::error' \
    'typeinfo for sockets::timeout_error' \
    'typeinfo for sockets::connection_closed' \
    'typeinfo for sockets::datagram_truncated' \
    'typeinfo for sockets::socket_fd' \
    'typeinfo for sockets::owned_socket' \
    'sockets::owned_socket::release()' \
    'sockets::error::code() const' \
    'vtable for sockets::socket_fd'; do
  if ! grep -qxF "$wanted" <<<"$symbols"; then
    echo "not exported: $wanted" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "ok: $(wc -l <<<"$symbols") symbols, the public API only"
exit $status
