#!/usr/bin/env bash
# The manual pages format without a single warning (groff -ww: all warnings), and name
# the project's version in their title line and in the --version line they show.
# Usage: man_pages.sh <groff> <version> <page>...
set -euo pipefail
groff=$1
version=$2
shift 2
status=0
for page in "$@"; do
  name=$(basename "$page")
  warnings=$("$groff" -ww -man -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$name: groff warns:" >&2
    echo "$warnings" >&2
    status=1
  fi
  if ! grep -q "^\.TH .* \"sockets $version\" " "$page"; then
    echo "$name: the .TH line does not name sockets $version" >&2
    status=1
  fi
  if grep -o '(sockets) [0-9][0-9.]*' "$page" | grep -vqx "(sockets) $version"; then
    echo "$name: shows a --version line of another version than $version" >&2
    status=1
  fi
done
[ $status = 0 ] && echo "$# pages, no warnings"
exit $status
