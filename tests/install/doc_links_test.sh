#!/usr/bin/env bash
# Every relative link in the installed Markdown documents leads to a file that is installed beside
# them (the README's links into docs/, the docs' links back, links to the examples), and every
# #anchor to a heading of its target. Links out to the web are not followed.
# Usage: doc_links_test.sh PACKAGES_DIR
set -euo pipefail
here=$(dirname "$0")
source "$here/expected_files.sh"
source "$here/package_root.sh"
root=$(package_root "$1")
docs=$root/usr/share/doc/kestal-relay-shim

# links FILE: the targets of the Markdown links in FILE, outside fenced code blocks.
links() {
  awk '/^```/ { fenced = !fenced; next } !fenced' "$1" | grep -o '\]([^)]*)' | sed 's/^](//; s/)$//'
}

# anchors FILE: the anchors of FILE's headings, made as GitHub makes them.
anchors() {
  awk '/^```/ { fenced = !fenced; next } !fenced && /^#+ /' "$1" \
    | sed -E 's/^#+ +//' | tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

status=0 checked=0
mapfile -t files < <(find "$docs" -name '*.md' | sort)
[ "${#files[@]}" -gt 0 ] || fail "no Markdown documents in $docs"
for file in "${files[@]}"; do
  while read -r link; do
    case $link in http://* | https://* | mailto:*) continue ;; esac
    path=${link%%#*} anchor=
    [[ $link == *'#'* ]] && anchor=${link#*#}
    target=$file
    if [ -n "$path" ]; then
      target=$(realpath -m "$(dirname "$file")/$path")
      if [[ $target != "$docs"/* ]] || [ ! -e "$target" ]; then
        echo "FAIL: ${file#"$docs"/}: link '$link' leads to nothing installed" >&2
        status=1
        continue
      fi
    fi
    if [ -n "$anchor" ] && ! anchors "$target" | grep -qxF -- "$anchor"; then
      echo "FAIL: ${file#"$docs"/}: no heading for '#$anchor' in ${target#"$docs"/}" >&2
      status=1
    fi
    checked=$((checked + 1))
  done < <(links "$file")
done
[ "$checked" -gt 0 ] || fail "found no links to check"
[ "$status" -eq 0 ] || exit 1
echo "links in ${#files[@]} documents lead where they should"
