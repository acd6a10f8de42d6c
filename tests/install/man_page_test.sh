#!/usr/bin/env bash
# Every built man page renders without a single warning from man or groff at common widths,
# has a NAME line that mandb can index, and has the sections a reader looks for.
# Usage: man_page_test.sh DIR_OF_BUILT_PAGES
set -euo pipefail
pages=("$1"/*.[1-9])
[ -f "${pages[0]}" ] || { echo "FAIL: no man pages in $1" >&2; exit 1; }
status=0
for page in "${pages[@]}"; do
  name=${page##*/}
  for width in 80 64; do
    warnings=$(MANWIDTH=$width man --warnings=all -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "FAIL: $name at width $width: $warnings" >&2; status=1; }
  done
  warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
  [ -z "$warnings" ] || { echo "FAIL: $name, groff -ww: $warnings" >&2; status=1; }
  lexgrog "$page" >/dev/null || { echo "FAIL: $name: lexgrog cannot read its NAME" >&2; status=1; }
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" FILES SIGNALS \
    EXAMPLES "SEE ALSO"; do
    grep -qE "^\.SH \"?$section\"?$" "$page" || { echo "FAIL: $name lacks $section" >&2; status=1; }
  done
done
exit "$status"
