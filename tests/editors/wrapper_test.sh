#!/usr/bin/env bash
# The VS Code recipe: the folder it names, in the installed package, holds a tsgo that, started as
# VS Code's extension starts it, reaches the real tsgo through the shim with the conventional
# control folder and a per-window session key, answers a hover and pulled diagnostics, and leaves
# nothing behind. Usage: wrapper_test.sh PACKAGES_DIR REAL_TSGO
set -euo pipefail
here=$(dirname "$0")
source "$here/recipe.sh"
source "$here/../install/package_root.sh"
root=$(package_root "$1")
real_tsgo=$2
doc=$root/usr/share/doc/kestal-relay-shim/docs/editors.md
workspace=$root/usr/share/doc/kestal-relay-shim/examples/workspace

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
npm_tsgo=$tmp/home/.local/share/kestal-relay/tsgo/node_modules/@typescript/native-preview-linux-x64/lib/tsgo
mkdir -p "$tmp/out" "$(dirname "$npm_tsgo")"
mkdir -m 700 "$tmp/run"
recipe vscode "$doc" >"$tmp/settings.json"
tsdk=$(node -e '
  const settings = JSON.parse(require("fs").readFileSync(process.argv[1]));
  console.log(settings["typescript.native-preview.tsdk"]);' "$tmp/settings.json") || fail "the recipe is not JSON with a tsdk: $(cat "$tmp/settings.json")"
folder=$root$tsdk
[ -x "$folder/tsgo" ] || fail "the recipe's folder $tsdk holds no tsgo in the package"
# Where the docs tell users to install the real tsgo, under a home of our own.
ln -s "$real_tsgo" "$npm_tsgo"

unset KESTAL_RELAY_REAL_TSGO KESTAL_RELAY_CONTROL_DIR KESTAL_RELAY_SESSION_KEY
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run

# Once ended as the extension ends a session, once by SIGKILL to what it started: either way the
# shim must clean up.
for ending in exit kill; do
  node "$here/vscode_driver.mjs" "$folder" "$tmp/run/kestal-relay" "$workspace" \
    "$workspace/src/main.ts" 2 12 "$tmp/out" $ending >"$tmp/hover" 2>"$tmp/driver.err" &
  driver=$!
  wait "$driver" || fail "$ending: driver failed: $(cat "$tmp/driver.err")"
  # One shim ran, and its advertisement named the driver's window: node-<pid of the driver>.
  node -e '
    const [file, key] = process.argv.slice(1);
    const ads = JSON.parse(require("fs").readFileSync(file, "utf8"));
    if (ads.length !== 1 || ads[0].record.sessionKey !== key) {
      console.error(`want one advertisement with session key ${key}, got ${JSON.stringify(ads)}`);
      process.exit(1);
    }' "$tmp/out/advertisements.json" "node-$driver" || fail "$ending: wrong advertisement"
  grep -qF 'greet(person: Person): string' "$tmp/hover" || fail "$ending: unexpected hover: $(cat "$tmp/hover")"
  # The one error added to the file: a string is not assignable to a number (TS2322).
  node -e '
    const reply = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const codes = (reply.result?.items ?? []).map((d) => d.code);
    if (JSON.stringify(codes) !== "[2322]") {
      console.error(`want one diagnostic 2322, got ${JSON.stringify(reply)}`);
      process.exit(1);
    }' "$tmp/out/diagnostics.json" || fail "$ending: wrong diagnostics"
  wait_until_gone "$tmp/run/kestal-relay/*.json" 5 || fail "$ending: advertisement left behind"
  [ -z "$(ls -A "$tmp/run/kestal-relay")" ] || fail "$ending: left in the control folder: $(ls -A "$tmp/run/kestal-relay")"
done
echo "hover through the package's tsgo folder: $(cat "$tmp/hover")"
