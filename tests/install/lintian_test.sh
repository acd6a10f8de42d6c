#!/usr/bin/env bash
# lintian, Debian's package checker, finds no error and no warning in the packages (the overrides
# they carry, each with its reason, are listed in its output as "O:" lines).
# Usage: lintian_test.sh PACKAGES_DIR [CXX_FLAGS]
# CXX_FLAGS are the build's own: the packages of a sanitizer build are not what ships, and checking
# them too would only add a minute to CI, so such a run reports itself skipped (77).
set -euo pipefail
source "$(dirname "$0")/expected_files.sh"
if [[ ${2:-} == *-fsanitize=* ]]; then
  echo "a sanitizer build: its packages are not what ships"
  exit 77
fi
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"
debs=("$1"/*.deb)
[ -f "${debs[0]}" ] || fail "no .deb in $1"
status=0
# --fail-on makes lintian's exit status the verdict; --display-info and --show-overrides print the rest.
lintian --fail-on error,warning --display-info --show-overrides --tag-display-limit 0 "${debs[@]}" \
  || status=$?
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (exit $status)"
echo "lintian: no errors or warnings in ${debs[*]##*/}"
