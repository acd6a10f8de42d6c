# Sourced by the editor tests. recipe NAME DOC prints the fenced block that follows the line
# "<!-- recipe: NAME -->" in DOC, so the tests run exactly what the documentation prints.
recipe() {
  local text
  text=$(awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker { armed = 1; next }
    armed && !inside && /^```/ { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }' "$2")
  if [ -z "$text" ]; then
    echo "no recipe '$1' in $2" >&2
    return 1
  fi
  printf '%s\n' "$text"
}

# fail MESSAGE...: the test's verdict, on standard error.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_until_gone GLOB SECONDS: the shim removes its advertisement when it ends.
wait_until_gone() {
  local deadline=$((SECONDS + $2))
  while compgen -G "$1" >/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
