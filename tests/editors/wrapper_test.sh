#!/usr/bin/env bash
# The documented tsgo wrapper, started as VS Code's extension starts it, reaches the real tsgo
# through the shim with the conventional control folder and a per-window session key, and leaves
# nothing behind. Usage: wrapper_test.sh SHIM REAL_TSGO DOC WORKSPACE
set -euo pipefail
here=$(dirname "$0")
source "$here/recipe.sh"
shim=$1 real_tsgo=$2 doc=$3 workspace=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/home/.local/share/kestal-relay/tsgo/node_modules/@typescript/native-preview-linux-x64/lib"
mkdir -m 700 "$tmp/run"
recipe wrapper "$doc" >"$tmp/bin/tsgo"
chmod +x "$tmp/bin/tsgo"
# The wrapper's default place for the real tsgo, under a home of our own.
ln -s "$real_tsgo" "$tmp/home/.local/share/kestal-relay/tsgo/node_modules/@typescript/native-preview-linux-x64/lib/tsgo"

unset KESTAL_RELAY_REAL_TSGO KESTAL_RELAY_CONTROL_DIR KESTAL_RELAY_SESSION_KEY
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run PATH=$(dirname "$shim"):$PATH

# Once ended as the extension ends a session, once by SIGKILL to what it started: either way the
# shim must clean up.
for ending in exit kill; do
  node "$here/vscode_driver.mjs" "$tmp/bin" "$tmp/run/kestal-relay" "$workspace" \
    "$workspace/src/main.ts" 2 12 $ending >"$tmp/hover" 2>"$tmp/driver.err" &
  driver=$!
  wait "$driver" || fail "$ending: driver failed: $(cat "$tmp/driver.err")"
  # One shim ran, and its advertisement named the driver's window: node-<pid of the driver>.
  node -e '
    const [file, key] = process.argv.slice(1);
    const ads = JSON.parse(require("fs").readFileSync(file, "utf8"));
    if (ads.length !== 1 || ads[0].record.sessionKey !== key) {
      console.error(`want one advertisement with session key ${key}, got ${JSON.stringify(ads)}`);
      process.exit(1);
    }' "$tmp/bin/advertisements.json" "node-$driver" || fail "$ending: wrong advertisement"
  grep -qF 'greet(person: Person): string' "$tmp/hover" || fail "$ending: unexpected hover: $(cat "$tmp/hover")"
  wait_until_gone "$tmp/run/kestal-relay/*.json" 5 || fail "$ending: advertisement left behind"
  [ -z "$(ls -A "$tmp/run/kestal-relay")" ] || fail "$ending: left in the control folder: $(ls -A "$tmp/run/kestal-relay")"
done
echo "hover through the wrapper: $(cat "$tmp/hover")"
