#!/usr/bin/env bash
# kestal-relay-tsgo picks the real tsgo, the control folder and the session key by the kit's
# rules, hands them to the shim beside it in a session of its own, passes the trace setting on,
# never picks itself or another way into the shim, and ends a loop through a "tsgo" that leads
# back to it after one extra start. A stub stands in for the shim: it prints what it was given.
# Usage: kestal_relay_tsgo_test.sh WRAPPER (run under bounded.sh: a broken wrapper could loop)
set -euo pipefail
wrapper_source=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The kit: the wrapper and, beside it, the stub shim.
kit=$tmp/kit
mkdir -p "$kit"
cp "$wrapper_source" "$kit/kestal-relay-tsgo"
cat >"$kit/kestal-relay-shim" <<'STUB'
#!/bin/sh
if [ "$*" = --kestal-shim-identity ]; then
  echo KESTAL_RELAY_SHIM_IDENTITY:v1:stub
  exit 0
fi
# Field 6 of /proc/PID/stat is the session; after the command name, which may hold spaces.
stat=$(cat /proc/$$/stat)
set -- "$@" "session=$(echo "${stat##*) }" | cut -d' ' -f4)" "pid=$$"
if [ "$1" = --run ]; then
  shift
  exec "$KESTAL_RELAY_REAL_TSGO" "$@"
fi
printf 'real=%s control=%s key=%s trace=%s args=%s\n' "$KESTAL_RELAY_REAL_TSGO" \
  "$KESTAL_RELAY_CONTROL_DIR" "$KESTAL_RELAY_SESSION_KEY" "${KESTAL_RELAY_TRACE-unset}" "$*"
STUB
chmod +x "$kit/kestal-relay-tsgo" "$kit/kestal-relay-shim"

# Only the tools the wrapper uses, so that no tsgo of this machine's own is found.
mkdir -p "$tmp/tools"
for tool in realpath setsid timeout cat cut; do
  ln -s "$(command -v "$tool")" "$tmp/tools/$tool"
done
# A copy of the wrapper elsewhere finds the shim on PATH, as it would in /usr/bin.
ln -s "$kit/kestal-relay-shim" "$tmp/tools/kestal-relay-shim"

# Candidates for the real tsgo. Each refuses the identity question as the real one does.
fake_tsgo() {
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\n[ "$1" = --kestal-shim-identity ] && { echo "error TS5023" >&2; exit 1; }\necho "%s $*"\n' \
    "$1" >"$1"
  chmod +x "$1"
}
home=$tmp/home
npm_tsgo=$home/.local/share/kestal-relay/tsgo/node_modules/@typescript/native-preview-linux-x64/lib/tsgo
fake_tsgo "$npm_tsgo"
mkdir -p "$tmp/nohome"
fake_tsgo "$tmp/a/tsgo"
fake_tsgo "$tmp/b/tsgo"
fake_tsgo "$tmp/named/my-tsgo"
# Ways back into the shim: a link to the wrapper, a link to the shim, and a copy of the wrapper
# (a stale one pasted from older docs), which answers the identity question for the shim.
mkdir -p "$tmp/link-wrapper" "$tmp/link-shim" "$tmp/copy"
ln -s "$kit/kestal-relay-tsgo" "$tmp/link-wrapper/tsgo"
ln -s "$kit/kestal-relay-shim" "$tmp/link-shim/tsgo"
cp "$kit/kestal-relay-tsgo" "$tmp/copy/tsgo"
# A "tsgo" that ignores its arguments and starts the wrapper again: a loop.
mkdir -p "$tmp/loop"
printf '#!/bin/sh\nexec %s --run\n' "$kit/kestal-relay-tsgo" >"$tmp/loop/tsgo"
chmod +x "$tmp/loop/tsgo"
# The session key names the program that started the wrapper: this one.
cp "$(command -v bash)" "$tmp/editor-x"
# A missing file and a folder named tsgo are passed over.
mkdir -p "$tmp/dir/tsgo" "$tmp/empty"

# Each case: name, expected status, expected output (stdout, or stderr when the status is not 0;
# "*" matches anything), then the environment, then --, then the wrapper's arguments. % stands for
# the temporary folder, $$ for the pid of the starting program.
cases=(
  "settings given|0|real=%/a/tsgo control=/ctl key=k trace=unset args=--lsp --stdio session=* pid=*|KESTAL_RELAY_REAL_TSGO=%/a/tsgo KESTAL_RELAY_CONTROL_DIR=/ctl KESTAL_RELAY_SESSION_KEY=k|--lsp --stdio"
  "the shim runs in a session of its own|0|*args=--version session=S pid=S|KESTAL_RELAY_REAL_TSGO=%/a/tsgo|--version"
  "a relative path is made absolute|0|real=%/a/tsgo *|KESTAL_RELAY_REAL_TSGO=./a/tsgo|--version"
  "links are resolved|0|real=%/a/tsgo *|KESTAL_RELAY_REAL_TSGO=%/link-a/tsgo|--version"
  "a bare name is looked up in PATH|0|real=%/named/my-tsgo *|KESTAL_RELAY_REAL_TSGO=my-tsgo PATH=%/named:%/tools|--version"
  "the variable before the npm install|0|real=%/b/tsgo *|KESTAL_RELAY_REAL_TSGO=%/b/tsgo HOME=%/home PATH=%/a:%/tools|--version"
  "an empty variable counts as unset|0|real=%/a/tsgo *|KESTAL_RELAY_REAL_TSGO= HOME=%/nohome PATH=%/a:%/tools|--version"
  "the npm install before PATH|0|real=$npm_tsgo *|HOME=%/home PATH=%/a:%/tools|--version"
  "PATH when there is no npm install|0|real=%/b/tsgo *|HOME=%/nohome PATH=%/b:%/a:%/tools|--version"
  "PATH passes over the wrapper, the shim and their copies|0|real=%/a/tsgo *|HOME=%/nohome PATH=%/link-wrapper:%/empty::%/dir:%/link-shim:%/copy:%/a:%/tools|--version"
  "the variable naming the wrapper|1|kestal-relay-tsgo: KESTAL_RELAY_REAL_TSGO=%/link-wrapper/tsgo is %/kit/kestal-relay-tsgo, not the real tsgo|KESTAL_RELAY_REAL_TSGO=%/link-wrapper/tsgo|--version"
  "the variable naming the shim|1|kestal-relay-tsgo: KESTAL_RELAY_REAL_TSGO=%/link-shim/tsgo is %/kit/kestal-relay-shim, not the real tsgo|KESTAL_RELAY_REAL_TSGO=%/link-shim/tsgo|--version"
  "the variable naming nothing|1|kestal-relay-tsgo: KESTAL_RELAY_REAL_TSGO=%/missing is not an executable file|KESTAL_RELAY_REAL_TSGO=%/missing|--version"
  "a bare name that is only the wrapper|1|kestal-relay-tsgo: KESTAL_RELAY_REAL_TSGO=tsgo: no such program on PATH but kestal-relay-tsgo and kestal-relay-shim|KESTAL_RELAY_REAL_TSGO=tsgo PATH=%/link-wrapper:%/tools|--version"
  "no real tsgo anywhere|1|kestal-relay-tsgo: no real tsgo: KESTAL_RELAY_REAL_TSGO is unset, %/nohome/.local/share/kestal-relay/tsgo/node_modules/@typescript/native-preview-linux-x64/lib/tsgo is missing and PATH has no tsgo but kestal-relay-tsgo and kestal-relay-shim; install it with: npm install --prefix ~/.local/share/kestal-relay/tsgo @typescript/native-preview|HOME=%/nohome PATH=%/link-wrapper:%/copy:%/tools|--lsp --stdio"
  "a tsgo that leads back ends the loop|1|kestal-relay-tsgo: started again below %/kit/kestal-relay-tsgo: the tsgo it runs is not the real one; set KESTAL_RELAY_REAL_TSGO|HOME=%/nohome PATH=%/loop:%/tools|--run"
  "the identity question needs no tsgo|0|KESTAL_RELAY_SHIM_IDENTITY:v1:stub|HOME=%/nohome PATH=%/tools|--kestal-shim-identity"
  "control folder: the variable|0|*control=/ctl key*|KESTAL_RELAY_CONTROL_DIR=/ctl XDG_RUNTIME_DIR=/run/user/7|--version"
  "control folder: XDG_RUNTIME_DIR|0|*control=/run/user/7/kestal-relay key*|XDG_RUNTIME_DIR=/run/user/7|--version"
  "control folder: empty settings count as unset|0|*control=%/home/.cache/kestal-relay key*|KESTAL_RELAY_CONTROL_DIR= XDG_RUNTIME_DIR=|--version"
  "control folder: the home's cache|0|*control=%/home/.cache/kestal-relay key*||--version"
  "control folder: none|1|kestal-relay-tsgo: no control folder: set KESTAL_RELAY_CONTROL_DIR, XDG_RUNTIME_DIR or HOME|KESTAL_RELAY_REAL_TSGO=%/a/tsgo HOME=|--version"
  "session key: the starting program and its pid|0|*key=editor-x-\$\$ trace*|KESTAL_RELAY_SESSION_KEY=|--version"
  "the trace setting is passed on|0|*trace=/t/trace.jsonl args*|KESTAL_RELAY_TRACE=/t/trace.jsonl|--version"
)
ln -s "$tmp/a" "$tmp/link-a"

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name status want settings args <<<"$c"
  want=${want//%/$tmp}
  # Every case starts from the same environment; its settings override it.
  env=(HOME="$tmp/home" PATH="$tmp/a:$tmp/tools")
  for setting in ${settings//%/$tmp}; do
    env+=("$setting")
  done
  # shellcheck disable=SC2086 # the arguments are words
  "$tmp/editor-x" -c 'cd "$1" && shift && env -i "$@" </dev/null >out 2>err; echo "$? $$" >status' \
    editor-x "$tmp" "${env[@]}" "$kit/kestal-relay-tsgo" $args
  read -r got_status editor <"$tmp/status"
  want=${want//\$\$/$editor}
  # The shim's pid, which leads its session.
  want=${want//=S/=$(sed -n 's/.* pid=\([0-9]*\)$/\1/p' "$tmp/out")}
  if [ "$status" -eq 0 ]; then got=$(cat "$tmp/out"); else got=$(cat "$tmp/err"); fi
  # shellcheck disable=SC2053 # want is a pattern
  if [ "$got_status" != "$status" ] || [[ $got != $want ]] || [ "$(wc -l <"$tmp/err")" -gt 1 ]; then
    echo "FAIL: $name: want status $status and '$want'," >&2
    echo "      got status $got_status, stdout '$(cat "$tmp/out")', stderr '$(cat "$tmp/err")'" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || fail "$failures of ${#cases[@]} cases failed"
echo "kestal-relay-tsgo: all cases hold"
