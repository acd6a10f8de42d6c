#!/usr/bin/env bash
# The dev package depends on every package that a user of it needs besides the compiler: each
# header its headers include that the C++ toolchain does not bring, and each package that its
# CMake package looks for with find_dependency, is shipped by a package it names in Depends.
# The check reads this machine's package database; scripts/check-packages goes further and
# builds a user of the package on a Debian system that has nothing else installed.
# Usage: dev_depends_test.sh PACKAGES_DIR
set -euo pipefail
here=$(dirname "$0")
source "$here/expected_files.sh"
source "$here/package_root.sh"
root=$(package_root "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

arch=$(dpkg --print-architecture)
debs=("$1"/kestal-relay-shim-dev_*_"$arch".deb)
[ -f "${debs[0]}" ] || fail "no kestal-relay-shim-dev package in $1"
depends=$(dpkg-deb -f "${debs[0]}" Depends)
# depended NAME: NAME is in Depends (with or without a version).
depended() { [[ ", $depends," == *", $1 "* || ", $depends," == *", $1,"* ]]; }
# What the compiler itself brings: C and C++ standard headers, kernel headers.
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances g++ | grep -v '^ ' | sort -u >"$tmp/toolchain"
[ -s "$tmp/toolchain" ] || fail "apt-cache knows nothing of g++"

# The installed headers, each compiled alone against the staging root.
mapfile -t headers < <(find "$root/usr/include" -name '*.hpp' | sort)
[ "${#headers[@]}" -gt 0 ] || fail "no installed headers"
for header in "${headers[@]}"; do
  g++ -std=c++20 -M -MT x -I"$root/usr/include" "$header" >"$tmp/deps" \
    || fail "${header#"$root"/} does not compile alone"
  tr ' \\' '\n\n' <"$tmp/deps" | grep '^/' | grep -v "^$root/"
done | sort -u >"$tmp/included"
status=0
# "package path" for every included header, from one dpkg query (one per header takes minutes).
mapfile -t included < <(xargs -r realpath <"$tmp/included" | sort -u)
(dpkg -S "${included[@]}" 2>/dev/null || true) | sed -E 's/^([^:,]+)(:[a-z0-9]+)?: /\1 /' \
  >"$tmp/owners"
comm -23 <(printf '%s\n' "${included[@]}") <(cut -d' ' -f2- "$tmp/owners" | sort -u) >"$tmp/orphans"
[ ! -s "$tmp/orphans" ] || { echo "FAIL: no package ships $(cat "$tmp/orphans")" >&2; status=1; }
# One line per package beyond the toolchain: the package, then one header it ships.
awk 'NR == FNR { toolchain[$1] = 1; next } !($1 in toolchain)' "$tmp/toolchain" "$tmp/owners" \
  | sort -u -k1,1 >"$tmp/needed"
while read -r owner file; do
  depended "$owner" || { echo "FAIL: Depends lacks $owner, which ships $file" >&2; status=1; }
done <"$tmp/needed"
[ -s "$tmp/needed" ] || fail "the headers include nothing beyond the toolchain?"

# find_dependency(<name> ...) in the installed CMake package: the package that ships <name>'s
# config file, unless CMake has a Find module of its own for it (Threads).
config=$(find "$root/usr/lib" -name kestal-relay-shim-config.cmake)
[ -n "$config" ] || fail "no installed CMake package"
mapfile -t names < <(sed -nE 's/^ *find_dependency\(([A-Za-z0-9_]+).*/\1/p' "$config")
[ "${#names[@]}" -gt 0 ] || fail "the CMake package finds no dependency?"
modules=$(cd "$tmp" && cmake --system-information | sed -nE 's/^CMAKE_ROOT "(.*)"$/\1/p')/Modules
[ -d "$modules" ] || fail "CMake's modules are not at '$modules'"
for name in "${names[@]}"; do
  [ -e "$modules/Find$name.cmake" ] && continue
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$name")
  # dpkg fails when either name is unknown, and prints the other's owner all the same.
  owner=$( (dpkg -S "*/${name}Config.cmake" "*/$lower-config.cmake" 2>/dev/null || true) \
    | awk -F: 'NR == 1 { print $1 }')
  [ -n "$owner" ] || { echo "FAIL: no package ships the CMake config of $name" >&2; status=1; continue; }
  depended "$owner" || { echo "FAIL: Depends lacks $owner, which ships $name's CMake config" >&2; status=1; }
done
[ "$status" -eq 0 ] || exit 1
echo "kestal-relay-shim-dev: Depends: $depends"
