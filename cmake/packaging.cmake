# `cpack` in a build folder makes build/<preset>/kestal-relay-shim_<version>_<arch>.deb from what
# `cmake --install` installs, rooted at /usr. dpkg-shlibdeps (package dpkg-dev) turns the libraries
# the programs link into Depends, so `apt install ./kestal-relay-shim_*.deb` pulls them in.

set(KESTAL_PACKAGE_CONTACT "kestal-relay-shim maintainers <maintainers@kestal-relay.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestal-relay-shim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTAL_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "stand-in for the TypeScript language server tsgo with a control socket")
set(CPACK_PACKAGE_DESCRIPTION
    "An editor starts kestal-relay-shim where it would start tsgo --lsp. The shim starts the real
tsgo and relays the editor's LSP traffic byte for byte, and serves a private Unix-socket control
endpoint through which a companion program uses the same tsgo for documents the editor never
opened. The real tsgo comes from npm (@typescript/native-preview) and is not part of this package.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# "~" sorts before the end of the string, so 0.0.1~beta.3 comes before the final 0.0.1.
string(REPLACE "-" "~" CPACK_DEBIAN_PACKAGE_VERSION ${KESTAL_VERSION_LABEL})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
