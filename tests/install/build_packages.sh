#!/usr/bin/env bash
# The fixture of the package tests: cpack makes the .debs into OUT (emptied first) and unpacks
# them all into OUT/root, a staging root that the other tests run the installed programs from.
# Usage: build_packages.sh BUILD_DIR OUT
set -euo pipefail
source "$(dirname "$0")/expected_files.sh"
build=$1 out=$2

rm -rf "$out"
mkdir -p "$out/root"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 \
  || fail "cpack failed: $(cat "$out/cpack.log")"
rm -rf "$out/_CPack_Packages"
debs=("$out"/*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no .deb: $(cat "$out/cpack.log")"
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$out/root"
  echo "built ${deb##*/}"
done
