#!/usr/bin/env bash
# Emacs with the documented eglot recipe and the installed package gets a hover from the real
# tsgo through kestal-relay-tsgo and the shim, under the session key emacs-<pid>, and the shim
# leaves nothing behind. Skipped (77) without Emacs and eglot.
# Usage: eglot_test.sh PACKAGES_DIR REAL_TSGO
set -euo pipefail
here=$(dirname "$0")
source "$here/recipe.sh"
source "$here/../install/package_root.sh"
root=$(package_root "$1")
real_tsgo=$2
doc=$root/usr/share/doc/kestal-relay-shim/docs/editors.md
workspace=$root/usr/share/doc/kestal-relay-shim/examples/workspace
command -v emacs >/dev/null || { echo "emacs is not installed"; exit 77; }
emacs --batch --eval "(require 'eglot)" 2>/dev/null || { echo "eglot is not installed"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
mkdir -p "$tmp/home"
recipe eglot "$doc" >"$tmp/recipe.el"

unset KESTAL_RELAY_CONTROL_DIR KESTAL_RELAY_SESSION_KEY
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run PATH=$root/usr/bin:$PATH
export KESTAL_RELAY_REAL_TSGO=$real_tsgo KESTAL_TEST_OUT=$tmp/out \
  KESTAL_TEST_FILE=$workspace/src/main.ts KESTAL_TEST_LINE=2 KESTAL_TEST_CHARACTER=12
# Batch mode reads no init file but keeps the site start-up that puts Debian's elpa-eglot on
# the load path.
emacs --batch -l "$tmp/recipe.el" -l "$here/eglot_check.el" \
  >"$tmp/emacs.log" 2>&1 &
emacs=$!
status=0
wait "$emacs" || status=$?
[ "$status" -eq 0 ] || fail "emacs exited $status: $(cat "$tmp/out" 2>/dev/null) $(cat "$tmp/emacs.log")"
advertisements=$(head -n 1 "$tmp/out")
hover=$(tail -n +2 "$tmp/out")
[[ "$advertisements" =~ ^kestal-relay-shim-emacs-$emacs-[0-9]+\.json$ ]] \
  || fail "want one advertisement for session key emacs-$emacs, got '$advertisements'"
[[ "$hover" == *'greet(person: Person): string'* ]] || fail "unexpected hover: $hover"
wait_until_gone "$tmp/run/kestal-relay/*.json" 5 || fail "advertisement left behind"
[ -z "$(ls -A "$tmp/run/kestal-relay")" ] || fail "left in the control folder: $(ls -A "$tmp/run/kestal-relay")"
echo "hover in Emacs: $hover"
