#!/usr/bin/env bash
# A project outside this tree finds the installed client library with
# find_package(kestal-relay-shim), builds against its headers, links kestal::relay_client (with
# the libraries of ours it carries) and runs.
# Usage: consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR [CXX_FLAGS]
# CXX_FLAGS are the library build's own: a sanitizer build's archives need its runtime at link.
set -euo pipefail
source "$(dirname "$0")/expected_files.sh"
build=$1 consumer=$2 flags=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" || fail "$(cat "$tmp/install.log")"
# Only the prefix: nothing may come from the source or build tree of the library.
cmake -S "$consumer" -B "$tmp/build" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_CXX_FLAGS="$flags" \
  >"$tmp/configure.log" 2>&1 || fail "configure: $(cat "$tmp/configure.log")"
cmake --build "$tmp/build" >"$tmp/build.log" 2>&1 || fail "build: $(cat "$tmp/build.log")"
mkdir "$tmp/empty"
out=$("$tmp/build/consumer" "$tmp/empty") || fail "consumer failed: $out"
[ "$out" = "shims: 0" ] || fail "consumer printed '$out'"
echo "$out"
