#!/usr/bin/env bash
# cpack makes one .deb that installs exactly what `cmake --install` does under /usr, carries the
# version the program reports, and depends on the package of every shared library the program
# loads (so apt can pull them in on a fresh machine).
# Usage: deb_package_test.sh BUILD_DIR SOURCE_DIR [PART...] (PARTs as for expected_files)
set -euo pipefail
source "$(dirname "$0")/expected_files.sh"
build=$1 src=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 \
  || fail "cpack failed: $(cat "$tmp/cpack.log")"
debs=("$tmp"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "want one .deb, got: ${debs[*]}"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }

[ "$(field Package)" = kestal-relay-shim ] || fail "Package is '$(field Package)'"
arch=$(dpkg --print-architecture)
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "${deb##*/}" = "kestal-relay-shim_$(field Version)_$arch.deb" ] || fail "file name ${deb##*/}"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"

# Contents: the install tree, rooted at /usr.
expected_files "$src" "$@" | sed -E 's|^(~\^)?|&usr/|' >"$tmp/want"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort >"$tmp/got"
check_tree "$tmp/want" "$tmp/got" || fail "package contents differ from the expected ones"

dpkg-deb -x "$deb" "$tmp/root"
shim=$tmp/root/usr/bin/kestal-relay-shim
identity=$("$shim" --kestal-shim-identity)
version=${identity#KESTAL_RELAY_SHIM_IDENTITY:v1:}
# Debian writes a pre-release as 0.0.1~beta.3, so that it sorts before 0.0.1.
[ "$(field Version)" = "${version//-/\~}" ] \
  || fail "Version $(field Version) does not match the program's $version"

# Depends: the package that ships each library the programs need.
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends"
for program in "$tmp"/root/usr/bin/*; do
  objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'
done | sort -u >"$tmp/needed"
[ -s "$tmp/needed" ] || fail "the programs need no shared library?"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
while read -r soname; do
  # The copy for this architecture: libc6-i386 ships a libm.so.6 too.
  owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | awk -F: 'NR == 1 { print $1 }')
  [ -n "$owner" ] || fail "no installed package ships $soname"
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] \
    || fail "Depends '$depends' lacks $owner, which ships $soname"
done <"$tmp/needed"
echo "${deb##*/}: Depends: $depends"
