# Sourced by the install tests.
#
# expected_files SOURCE_DIR PART... prints what an install holds, relative to the prefix, one a
# line: a path that must be there, or "~" and an extended regular expression for files that may
# be there. Anything else must not (no tests, benchmarks or fake tsgo). PARTs: runtime (the shim,
# the tsgo wrapper, their man pages, the docs and examples: the kestal-relay-shim package), ctl
# (kestal-relay-ctl and its completions, in the same package), client (the client library and
# its package config: kestal-relay-shim-dev). The docs are whatever README.md, SECURITY.md and
# docs/*.md the source tree has, kept where they are relative to each other; the examples
# whatever examples/ holds; the client's headers whatever include/kestal/relay_client/*.hpp it has.
expected_files() {
  local src=$1 part doc file lib
  shift
  lib=lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  for part in "$@"; do
    case $part in
      runtime)
        echo bin/kestal-relay-shim
        echo bin/kestal-relay-tsgo
        echo libexec/kestal-relay-shim/tsgo
        echo share/man/man1/kestal-relay-shim.1.gz
        echo share/man/man1/kestal-relay-tsgo.1.gz
        echo share/doc/kestal-relay-shim/copyright
        echo share/doc/kestal-relay-shim/changelog.gz
        for doc in "$src/README.md" "$src/SECURITY.md" "$src"/docs/*.md \
          "$src"/clients/*/README.md; do
          [ -e "$doc" ] && echo "share/doc/kestal-relay-shim/${doc#"$src"/}"
        done
        while read -r file; do
          echo "share/doc/kestal-relay-shim/$file"
        done < <(cd "$src" && find examples -type f)
        ;;
      ctl)
        echo bin/kestal-relay-ctl
        echo share/man/man1/kestal-relay-ctl.1.gz
        echo share/bash-completion/completions/kestal-relay-ctl
        ;;
      client)
        echo "$lib/libkestal-relay-client.a"
        echo "$lib/cmake/kestal-relay-shim/kestal-relay-shim-config.cmake"
        echo "$lib/cmake/kestal-relay-shim/kestal-relay-shim-config-version.cmake"
        echo "$lib/cmake/kestal-relay-shim/kestal-relay-shim-targets.cmake"
        echo "~^$lib/cmake/kestal-relay-shim/kestal-relay-shim-targets-[a-z]+\\.cmake\$"
        # Our static libraries that the client links, privately too.
        echo "~^$lib/libkestal_[a-z_]+\\.a\$"
        for doc in "$src"/include/kestal/relay_client/*.hpp; do
          echo "include/kestal/relay_client/${doc##*/}"
        done
        echo share/doc/kestal-relay-shim-dev/copyright
        echo share/doc/kestal-relay-shim-dev/changelog.gz
        ;;
      *) fail "unknown part $part" ;;
    esac
  done
}

# check_tree WANT GOT: every path in WANT is in GOT, and every path in GOT is in WANT or matches
# one of its patterns (both files as expected_files prints them; GOT holds plain paths).
check_tree() {
  local status=0 path pattern allowed
  local -a patterns
  mapfile -t patterns < <(grep '^~' "$1" | cut -c2-)
  while read -r path; do
    grep -qxF -- "$path" "$2" || { echo "missing: $path" >&2; status=1; }
  done < <(grep -v '^~' "$1")
  while read -r path; do
    allowed=0
    grep -qxF -- "$path" "$1" && allowed=1
    for pattern in "${patterns[@]}"; do
      [[ "$path" =~ $pattern ]] && allowed=1
    done
    [ "$allowed" -eq 1 ] || { echo "unexpected: $path" >&2; status=1; }
  done <"$2"
  return "$status"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
