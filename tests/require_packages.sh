#!/usr/bin/env bash
# The tree's commands ask for every Debian package their stages need once, before their
# first build: the packages by stage (scripts/require-packages) hold what each stage
# uses, run-tests asks for the union of the stages it runs (its --list-packages shows it,
# the fuzz stage's clang among the default ones), and a user who is not root is told what
# is missing and how to install it. No package is installed or removed here.
# Usage: require_packages.sh <source dir>
set -euo pipefail
root=$1
require=$root/scripts/require-packages
status=0
fail() { echo "$*" >&2; status=1; }

# Whether the list (one package a line) $2 holds each of the packages $3...; $1 names it.
holds() {
  local what=$1 list=$2
  shift 2
  for package in "$@"; do
    grep -qxF "$package" <<<"$list" || fail "$what lacks $package: $(tr '\n' ' ' <<<"$list")"
  done
}
lacks() {
  local what=$1 list=$2
  shift 2
  for package in "$@"; do
    ! grep -qxF "$package" <<<"$list" || fail "$what holds $package"
  done
}

# What each command's stages use, asked for as the command asks.
default=$("$root/run-tests" --list-packages)
holds "run-tests (every stage)" "$default" cmake make g++ pkg-config libgtest-dev \
  libbenchmark-dev libssl-dev openssl nginx groff-base nftables iproute2 doxygen dpkg-dev \
  file lintian clang libclang-rt-14-dev gnuplot-nox
[ "$(sort <<<"$default" | uniq -d)" = "" ] || fail "run-tests names a package twice"
release=$("$root/run-tests" --list-packages release)
holds "run-tests release" "$release" cmake g++ libgtest-dev libssl-dev
lacks "run-tests release" "$release" clang lintian doxygen
holds "run-tests fuzz" "$("$root/run-tests" --list-packages fuzz)" clang libclang-rt-14-dev
holds "run-demo" "$("$require" --list --stage demo)" cmake make g++ pkg-config libssl-dev
holds "run-bench" "$("$require" --list --stage bench)" cmake g++ libbenchmark-dev libssl-dev \
  python3 gnuplot-nox
holds "run-bench --peers" "$("$require" --list --stage bench --stage bench-peers)" \
  libbenchmark-dev libasio-dev libpoco-dev
holds "scripts/build-debs" "$("$require" --list --stage packages)" dpkg-dev lintian file
if out=$("$require" --list --stage no-such-stage 2>&1); then
  fail "an unknown stage is taken: $out"
fi
if out=$("$root/run-tests" --list-packages no-such-stage 2>&1); then
  fail "run-tests takes an unknown stage: $out"
fi

# Each command asks before its first build: the first line that calls require-packages
# comes before the first that runs cmake (comments left out).
for command in run-tests run-demo run-bench run-fuzz scripts/build-debs; do
  file=$root/$command
  asks=$(grep -n -m1 -E '^[^#]*require-packages' "$file" | cut -d: -f1 || true)
  builds=$(grep -n -m1 -E '^[^#]*(^|[[:space:]"(])cmake[[:space:]]' "$file" | cut -d: -f1 || true)
  if [ -z "$asks" ]; then
    fail "$command does not call scripts/require-packages"
  elif [ -n "$builds" ] && [ "$asks" -gt "$builds" ]; then
    fail "$command runs cmake (line $builds) before it asks for its packages (line $asks)"
  fi
done

# Installed packages: nothing to do, nothing said.
out=$("$require" coreutils bash 2>&1) || fail "installed packages fail: $out"
[ -z "$out" ] || fail "installed packages are reported: $out"
# A missing package for a user who is not root: named, with the command, and a failure;
# dpkg-query alone is asked.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  missing=sockets-test-no-such-package
  # A copy the other user can reach: the tree may lie in a directory only its owner enters.
  copy=$(mktemp -d)
  trap 'rm -rf "$copy"' EXIT
  install -m 755 "$require" "$copy/require-packages"
  chmod 755 "$copy"
  if out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$copy/require-packages" bash "$missing" 2>&1); then
    fail "a missing package passes for a user who is not root: $out"
  fi
  holds "the message for a user who is not root" "$out" "Missing packages: $missing" \
    "Install them as root with: apt-get install -y $missing" \
    "(or, from an account with sudo: sudo apt-get install -y $missing)"
fi
exit $status
