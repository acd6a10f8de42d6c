#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts exactly the programs, the tsgo wrapper, their man
# pages, the docs and the examples in their GNU places, and what it installed works from there.
# Usage: install_tree_test.sh BUILD_DIR SOURCE_DIR [PART...] (ctl, client: as for expected_files)
set -euo pipefail
source "$(dirname "$0")/expected_files.sh"
build=$1 src=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || fail "$(cat "$tmp/install.log")"
expected_files "$src" runtime "$@" >"$tmp/want"
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$tmp/got"
check_tree "$tmp/want" "$tmp/got" || fail "installed tree differs from the expected one"

for program in "$prefix"/bin/*; do
  [ -x "$program" ] || fail "$program is not executable"
done
identity=$("$prefix/bin/kestal-relay-shim" --kestal-shim-identity)
[[ "$identity" == KESTAL_RELAY_SHIM_IDENTITY:v1:* ]] || fail "identity probe printed '$identity'"
# The wrapper, started through its folder link, finds the shim installed beside it.
wrapped=$(PATH=/usr/bin:/bin "$prefix/libexec/kestal-relay-shim/tsgo" --kestal-shim-identity) \
  || fail "the wrapper failed: $wrapped"
[ "$wrapped" = "$identity" ] || fail "the wrapper answered '$wrapped'"
man -M "$prefix/share/man" -w kestal-relay-tsgo >/dev/null \
  || fail "man does not find kestal-relay-tsgo"
page=$(man -M "$prefix/share/man" -w kestal-relay-shim) || fail "man does not find the page"
[ "$page" = "$prefix/share/man/man1/kestal-relay-shim.1.gz" ] || fail "man found $page"
zcat "$page" | grep -q '^\.SH SYNOPSIS' || fail "installed page has no SYNOPSIS"
if [ -e "$prefix/bin/kestal-relay-ctl" ]; then
  "$prefix/bin/kestal-relay-ctl" --help >/dev/null || fail "kestal-relay-ctl --help failed"
  man -M "$prefix/share/man" -w kestal-relay-ctl >/dev/null || fail "man does not find kestal-relay-ctl"
fi
for doc in README.md docs/editors.md examples/workspace/src/main.ts; do
  cmp "$src/$doc" "$prefix/share/doc/kestal-relay-shim/$doc" || fail "$doc differs"
done
echo "installed: $(tr '\n' ' ' <"$tmp/got")"
