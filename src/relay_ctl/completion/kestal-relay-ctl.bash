# bash completion for kestal-relay-ctl                                     -*- shell-script -*-
#
# To add a command or an option, extend the tables below; the completion test checks them
# against `kestal-relay-ctl --help` and each command's --help, so the program cannot outgrow them
# unnoticed.

# Global options may stand before or after the command.
_kestal_relay_ctl_global='--control-dir --pid --session --workspace --timeout --json --help
  --version'
_kestal_relay_ctl_commands='list status wait-initialized ask session api-session watch doctor'
declare -gA _kestal_relay_ctl_options=(
  [list]='--prune'
  [status]='--file'
  [wait-initialized]='--timeout'
  [ask]='--file --as --line --character --end-line --end-character --new-name
    --include-declaration --label --params --uri --language-id --raw'
  [session]='--file'
  [api-session]=''
  [watch]=''
  [doctor]='--shim'
)
# Options that take a value, of any command: the word after one is its value.
_kestal_relay_ctl_valued='--control-dir --pid --session --workspace --timeout --file --as --line
  --character --end-line --end-character --new-name --label --uri --params --language-id --shim'
# `ask`'s METHOD, by wire name; the program also takes each without "textDocument/".
_kestal_relay_ctl_methods='textDocument/completion completionItem/resolve textDocument/hover
  textDocument/definition textDocument/typeDefinition textDocument/references textDocument/rename
  textDocument/signatureHelp textDocument/codeAction textDocument/semanticTokens/full
  textDocument/documentHighlight textDocument/inlayHint textDocument/diagnostic'

# The control folder, by the same rules as the program: --control-dir on the line, else
# KESTAL_RELAY_CONTROL_DIR, else $XDG_RUNTIME_DIR/kestal-relay, else $HOME/.cache/kestal-relay.
_kestal_relay_ctl_folder() {
  local i
  for ((i = 1; i < ${#words[@]} - 1; i++)); do
    if [[ ${words[i]} == --control-dir ]]; then
      printf '%s\n' "${words[i + 1]/#\~/$HOME}"
      return
    fi
  done
  if [[ -n ${KESTAL_RELAY_CONTROL_DIR-} ]]; then
    printf '%s\n' "$KESTAL_RELAY_CONTROL_DIR"
  elif [[ -n ${XDG_RUNTIME_DIR-} ]]; then
    printf '%s\n' "$XDG_RUNTIME_DIR/kestal-relay"
  else
    printf '%s\n' "$HOME/.cache/kestal-relay"
  fi
}

# The session keys (field 1) or pids (field 2) that the advertisements in the control folder
# name: kestal-relay-shim-<key>-<pid>.json, or with -<16 hex digits> before .json.
_kestal_relay_ctl_shims() {
  local path name
  for path in "$(_kestal_relay_ctl_folder)"/kestal-relay-shim-*.json; do
    name=${path##*/}
    if [[ $name =~ ^kestal-relay-shim-(.+)-([0-9]+)(-[0-9a-f]{16})?\.json$ ]]; then
      printf '%s\n' "${BASH_REMATCH[$1]}"
    fi
  done
}

_kestal_relay_ctl() {
  local cur prev words cword
  _init_completion || return

  # The command is the first word that is neither an option nor an option's value.
  local i command='' positionals=0
  for ((i = 1; i < cword; i++)); do
    if [[ ${words[i]} == -* ]]; then
      [[ " ${_kestal_relay_ctl_valued//$'\n'/ } " == *" ${words[i]} "* ]] && ((i++))
    elif [[ -z $command ]]; then
      command=${words[i]}
    else
      ((positionals++))
    fi
  done

  case $prev in
    --control-dir | --workspace)
      _filedir -d
      return
      ;;
    --file | --as)
      _filedir
      return
      ;;
    --pid)
      mapfile -t COMPREPLY < <(compgen -W "$(_kestal_relay_ctl_shims 2)" -- "$cur")
      return
      ;;
    --session)
      mapfile -t COMPREPLY < <(compgen -W "$(_kestal_relay_ctl_shims 1)" -- "$cur")
      return
      ;;
    --language-id)
      mapfile -t COMPREPLY < <(compgen -W 'typescript typescriptreact javascript
        javascriptreact json' -- "$cur")
      return
      ;;
    --timeout | --line | --character | --uri | --params)
      return
      ;;
  esac

  # Words for compgen -W, which splits them itself.
  local offer=''
  if [[ $cur == -* ]]; then
    offer=$_kestal_relay_ctl_global
    [[ -n $command ]] && offer+=" ${_kestal_relay_ctl_options[$command]-}"
  elif [[ -z $command ]]; then
    offer=$_kestal_relay_ctl_commands
  elif [[ $command == ask && $positionals -eq 0 ]]; then
    # Short names first; the wire names once a letter is typed.
    offer=${_kestal_relay_ctl_methods//textDocument\//}
    if [[ -n $cur ]]; then
      local method
      for method in $_kestal_relay_ctl_methods; do
        [[ $method == textDocument/* ]] && offer+=" $method"
      done
    fi
  fi
  mapfile -t COMPREPLY < <(compgen -W "$offer" -- "$cur")
} &&
  complete -F _kestal_relay_ctl kestal-relay-ctl
