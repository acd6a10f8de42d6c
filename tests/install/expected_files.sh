# Sourced by the install tests. expected_files SOURCE_DIR prints, one a line and relative to the
# prefix, every file an install must hold: nothing more (no tests, benchmarks or fake tsgo).
# The documentation is whatever README.md, SECURITY.md and docs/*.md the source tree has.
expected_files() {
  cat <<'LIST'
bin/kestal-relay-shim
share/man/man1/kestal-relay-shim.1.gz
LIST
  local doc
  for doc in "$1/README.md" "$1/SECURITY.md" "$1"/docs/*.md; do
    [ -e "$doc" ] && echo "share/doc/kestal-relay-shim/${doc##*/}"
  done
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
