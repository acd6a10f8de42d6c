#!/usr/bin/env bash
# Headless Neovim with the documented init.lua recipe and the installed package gets a hover from
# the real tsgo through kestal-relay-tsgo and the shim, in the conventional control folder under
# a per-window session key, and the shim leaves nothing behind. Skipped (77) without nvim.
# Usage: neovim_test.sh PACKAGES_DIR REAL_TSGO
set -euo pipefail
here=$(dirname "$0")
source "$here/recipe.sh"
source "$here/../install/package_root.sh"
root=$(package_root "$1")
real_tsgo=$2
doc=$root/usr/share/doc/kestal-relay-shim/docs/editors.md
workspace=$root/usr/share/doc/kestal-relay-shim/examples/workspace
command -v nvim >/dev/null || { echo "nvim is not installed"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
recipe neovim "$doc" >"$tmp/init.lua"

unset KESTAL_RELAY_CONTROL_DIR KESTAL_RELAY_SESSION_KEY
# Neovim keeps its state, logs and caches under these; keep them out of the real home.
export XDG_RUNTIME_DIR=$tmp/run XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data \
  XDG_STATE_HOME=$tmp/state XDG_CACHE_HOME=$tmp/cache PATH=$root/usr/bin:$PATH
export KESTAL_RELAY_REAL_TSGO=$real_tsgo KESTAL_TEST_OUT=$tmp/out KESTAL_TEST_LINE=2 \
  KESTAL_TEST_CHARACTER=12
nvim --headless -n -i NONE -u "$tmp/init.lua" "$workspace/src/main.ts" \
  -c "luafile $here/neovim_check.lua" </dev/null >"$tmp/nvim.log" 2>&1 &
nvim=$!
status=0
wait "$nvim" || status=$?
[ "$status" -eq 0 ] || fail "nvim exited $status: $(cat "$tmp/out" 2>/dev/null) $(cat "$tmp/nvim.log")"
advertisements=$(head -n 1 "$tmp/out")
hover=$(tail -n +2 "$tmp/out")
[[ "$advertisements" =~ ^kestal-relay-shim-nvim-$nvim-[0-9]+\.json$ ]] \
  || fail "want one advertisement for session key nvim-$nvim, got '$advertisements'"
[[ "$hover" == *'greet(person: Person): string'* ]] || fail "unexpected hover: $hover"
wait_until_gone "$tmp/run/kestal-relay/*.json" 5 || fail "advertisement left behind"
[ -z "$(ls -A "$tmp/run/kestal-relay")" ] || fail "left in the control folder: $(ls -A "$tmp/run/kestal-relay")"
echo "hover in Neovim: $hover"
