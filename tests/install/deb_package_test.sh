#!/usr/bin/env bash
# cpack makes kestal-relay-shim (the programs, docs and examples) and, with the client library,
# kestal-relay-shim-dev (headers, libraries, CMake package). Together they install exactly what
# `cmake --install` does under /usr, each in its package; both carry the version the program
# reports, the license terms and a changelog of that version; the programs are hardened; the
# runtime package depends on the package of every shared library the programs load (so apt can
# pull them in on a fresh machine) and the dev package on the runtime package of its version.
# Usage: deb_package_test.sh PACKAGES_DIR SOURCE_DIR [PART...] (PARTs as for expected_files)
set -euo pipefail
source "$(dirname "$0")/expected_files.sh"
packages=$1 src=$2
shift 2
parts=" $* "
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

arch=$(dpkg --print-architecture)
runtime_parts=(runtime)
[[ $parts == *" ctl "* ]] && runtime_parts+=(ctl)
want_debs=(kestal-relay-shim)
[[ $parts == *" client "* ]] && want_debs+=(kestal-relay-shim-dev)
mapfile -t debs < <(find "$packages" -maxdepth 1 -name '*.deb' | sort)
[ "${#debs[@]}" -eq "${#want_debs[@]}" ] || fail "want ${want_debs[*]}, got: ${debs[*]}"

identity=$("$packages/root/usr/bin/kestal-relay-shim" --kestal-shim-identity)
version=${identity#KESTAL_RELAY_SHIM_IDENTITY:v1:}
# Debian writes a pre-release as 0.0.1~beta.3, so that it sorts before 0.0.1.
deb_version=${version//-/\~}
cmp -s "$src/LICENSE" /usr/share/common-licenses/Apache-2.0 \
  || fail "LICENSE is not the standard text of the Apache License 2.0"

for name in "${want_debs[@]}"; do
  deb=$packages/${name}_${deb_version}_$arch.deb
  [ -f "$deb" ] || fail "no $deb among: ${debs[*]}"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = "$name" ] || fail "$name: Package is '$(field Package)'"
  [ "$(field Architecture)" = "$arch" ] || fail "$name: Architecture is '$(field Architecture)'"
  [ "$(field Version)" = "$deb_version" ] \
    || fail "$name: Version $(field Version) does not match the program's $version"
  [ -n "$(field Maintainer)" ] || fail "$name: no Maintainer"

  # Contents: the install tree's share of this package, rooted at /usr.
  if [ "$name" = kestal-relay-shim ]; then
    expected_files "$src" "${runtime_parts[@]}"
  else
    expected_files "$src" client
  fi | sed -E 's|^(~\^)?|&usr/|' >"$tmp/want"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort >"$tmp/got"
  check_tree "$tmp/want" "$tmp/got" || fail "$name: contents differ from the expected ones"

  # The license terms in Debian's machine-readable form, and a changelog of this version.
  rm -rf "$tmp/root" && dpkg-deb -x "$deb" "$tmp/root"
  doc=$tmp/root/usr/share/doc/$name
  head -n 1 "$doc/copyright" \
    | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "$name: copyright is not in the machine-readable format"
  licenses=$(awk '/^License:/ { print $2 }' "$doc/copyright" | sort -u)
  [ "$licenses" = Apache-2.0 ] || fail "$name: copyright names licenses '$licenses'"
  top=$(zcat "$doc/changelog.gz" | head -n 1)
  [ "$top" = "kestal-relay-shim ($deb_version) unstable; urgency=medium" ] \
    || fail "$name: changelog begins '$top'"
done

runtime=$packages/kestal-relay-shim_${deb_version}_$arch.deb
depends=$(dpkg-deb -f "$runtime" Depends)
[ -n "$depends" ] || fail "no Depends"
rm -rf "$tmp/root" && dpkg-deb -x "$runtime" "$tmp/root"
# Full RELRO and immediate binding in every program that ships (the scripts aside).
for program in "$tmp"/root/usr/bin/*; do
  file -b "$program" | grep -q '^ELF' || continue
  readelf -lW "$program" | grep -q GNU_RELRO || fail "${program##*/} has no RELRO segment"
  readelf -dW "$program" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' \
    || fail "${program##*/} is not linked with -z now"
done
# Depends: the package that ships each library the programs need.
for program in "$tmp"/root/usr/bin/*; do
  file -b "$program" | grep -q '^ELF' || continue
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
echo "kestal-relay-shim: Depends: $depends"

if [[ $parts == *" client "* ]]; then
  dev_depends=$(dpkg-deb -f "$packages/kestal-relay-shim-dev_${deb_version}_$arch.deb" Depends)
  [[ ", $dev_depends," == *", kestal-relay-shim (= $deb_version),"* ]] \
    || fail "kestal-relay-shim-dev: Depends '$dev_depends' lacks kestal-relay-shim (= $deb_version)"
  config=$packages/root/usr/lib/$multiarch/cmake/kestal-relay-shim/kestal-relay-shim-config.cmake
  grep -qxF '# SPDX-License-Identifier: Apache-2.0' "$config" \
    || fail "the CMake package does not name the license"
  echo "kestal-relay-shim-dev: Depends: $dev_depends"
fi
