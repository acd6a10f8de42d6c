# Sourced by the tests that run the installed package: package_root PACKAGES_DIR prints the
# absolute path of the staging root that build_packages.sh unpacked the .debs into, or fails
# when there is none.
package_root() {
  [ -x "$1/root/usr/bin/kestal-relay-shim" ] || {
    echo "FAIL: no unpacked package in $1 (run the packages_built test first)" >&2
    exit 1
  }
  realpath "$1/root"
}
