#!/usr/bin/env bash
# The installed bash completion of kestal-relay-ctl: bash-completion finds it where the package
# puts it, it offers every command and option that `kestal-relay-ctl --help` and each command's
# --help list, and it completes commands, options, feature methods, files, folders and the
# session keys and pids of the shims advertised in the control folder.
# Usage: completion_test.sh PACKAGES_DIR
set -euo pipefail
here=$(dirname "$0")
source "$here/../../install/expected_files.sh"
source "$here/../../install/package_root.sh"
root=$(package_root "$1")
ctl=$root/usr/bin/kestal-relay-ctl
[ -f /usr/share/bash-completion/bash_completion ] \
  || fail "bash-completion is not installed (scripts/setup installs it)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A control folder with two advertisements (only their names matter here), and files to complete.
mkdir -p "$tmp/ctl" "$tmp/work/src"
touch "$tmp/ctl/kestal-relay-shim-nvim-4242-77.json" \
  "$tmp/ctl/kestal-relay-shim-code-9-81-0123456789abcdef.json" "$tmp/ctl/unrelated.json" \
  "$tmp/work/main.ts" "$tmp/work/src/greet.ts"

# complete LINE: what the completion offers at the end of LINE, sorted, one per line. Runs in a
# fresh bash that loads bash-completion and then our completion the way bash-completion does on
# first use, from the staging root's share/ (as from /usr/share).
complete_line() {
  env -i HOME="$tmp" PATH="$root/usr/bin:/usr/bin:/bin" XDG_DATA_DIRS="$root/usr/share" \
    KESTAL_RELAY_CONTROL_DIR="$tmp/ctl" LINE="$1" bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    cd "$HOME/work"
    __load_completion kestal-relay-ctl || { echo "no completion found" >&2; exit 1; }
    read -r -a COMP_WORDS <<<"$LINE"
    [[ $LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$LINE COMP_POINT=${#LINE}
    "$(complete -p kestal-relay-ctl | sed -E "s/.*-F ([^ ]+) .*/\1/")" kestal-relay-ctl \
      "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort'
}

# Each case: a command line (completed at its end) and the offers it must get, space-separated.
# Folders are offered without their slash, which bash adds when it shows them.
cases=(
  "kestal-relay-ctl |api-session ask doctor list session status wait-initialized watch"
  "kestal-relay-ctl w|wait-initialized watch"
  "kestal-relay-ctl --json st|status"
  "kestal-relay-ctl --control-dir /x l|list"
  "kestal-relay-ctl list --p|--pid --prune"
  "kestal-relay-ctl ask --l|--label --language-id --line"
  "kestal-relay-ctl ask h|hover"
  "kestal-relay-ctl ask --line 2 --character 12 def|definition"
  "kestal-relay-ctl ask textDocument/h|textDocument/hover"
  "kestal-relay-ctl ask completion|completion completionItem/resolve"
  "kestal-relay-ctl ask hover |"
  "kestal-relay-ctl ask hover --file |main.ts src"
  "kestal-relay-ctl ask hover --file src/|src/greet.ts"
  "kestal-relay-ctl --workspace |src"
  "kestal-relay-ctl ask hover --language-id typescript|typescript typescriptreact"
  "kestal-relay-ctl --session |code-9 nvim-4242"
  "kestal-relay-ctl --pid |77 81"
  "kestal-relay-ctl --control-dir $tmp/empty --pid |"
  "kestal-relay-ctl status --timeout |"
)
failures=0
for c in "${cases[@]}"; do
  line=${c%%|*}
  want=$(tr ' ' '\n' <<<"${c#*|}" | sed '/^$/d' | sort)
  got=$(complete_line "$line" 2>&1 | sed '/^$/d')
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line': want [${want//$'\n'/ }], got [${got//$'\n'/ }]" >&2
    failures=$((failures + 1))
  fi
done

# Nothing the program accepts is missing: its commands, and the long options of each.
# section TEXT HEADING: the first word of each line in TEXT's section HEADING.
section() {
  awk -v heading="$2" '$0 == heading ":" { inside = 1; next } /^[^ ]/ { inside = 0 }
    inside && NF { print $1 }' <<<"$1"
}
top=$("$ctl" --help)
mapfile -t commands < <(section "$top" Subcommands | grep -E '^[a-z][a-z-]*$')
[ "${#commands[@]}" -gt 0 ] || fail "found no commands in kestal-relay-ctl --help: $top"
offered=$(complete_line "kestal-relay-ctl ")
for command in "${commands[@]}"; do
  grep -qxF -- "$command" <<<"$offered" \
    || { echo "FAIL: the completion lacks the command $command" >&2; failures=$((failures + 1)); }
  # Long options only, as "-h,--help" or "--file"; a wrapped description starts otherwise.
  options=$( (section "$top" Options; section "$("$ctl" "$command" --help)" Options) \
    | sed -nE 's/^(-[a-zA-Z],)?(--[a-z-]+)$/\2/p' | sort -u)
  [ -n "$options" ] || fail "found no options in kestal-relay-ctl $command --help"
  offered_options=$(complete_line "kestal-relay-ctl $command --")
  for option in $options; do
    grep -qxF -- "$option" <<<"$offered_options" || {
      echo "FAIL: the completion lacks $option of $command" >&2
      failures=$((failures + 1))
    }
  done
done
[ "$failures" -eq 0 ] || fail "$failures failures"
echo "the completion of kestal-relay-ctl offers what it should"
