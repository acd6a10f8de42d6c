# `cpack` in a build folder makes two Debian packages from what `cmake --install` installs, rooted
# at /usr: kestal-relay-shim_<version>_<arch>.deb (component runtime) and, when the client
# library is built, kestal-relay-shim-dev_<version>_<arch>.deb (component dev). dpkg-shlibdeps
# (package dpkg-dev) turns the libraries the programs link into Depends, so
# `apt install ./kestal-relay-shim_*.deb` pulls them in.

set(KESTAL_PACKAGE_CONTACT "kestal-relay-shim maintainers <maintainers@kestal-relay.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestal-relay-shim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTAL_PACKAGE_CONTACT})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# "~" sorts before the end of the string, so 0.0.1~beta.3 comes before the final 0.0.1.
string(REPLACE "-" "~" CPACK_DEBIAN_PACKAGE_VERSION ${KESTAL_VERSION_LABEL})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime)

# Each description: the summary line, then lines of at most 79 characters (Debian's limit for the
# extended description, which lintian checks).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kestal-relay-shim)
set(CPACK_DEBIAN_RUNTIME_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "stand-in for the TypeScript language server tsgo with a control socket
An editor starts kestal-relay-shim where it would start tsgo --lsp. The shim
starts the real tsgo and relays the editor's LSP traffic byte for byte, and
serves a private Unix-socket control endpoint through which a companion
program uses the same tsgo for documents the editor never opened.

This package holds the shim, the command-line companion kestal-relay-ctl and
kestal-relay-tsgo, a program that editors start in place of tsgo. The real
tsgo comes from npm (@typescript/native-preview) and is not part of it.")

if(TARGET kestal_relay_client)
  list(APPEND CPACK_COMPONENTS_ALL dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME kestal-relay-shim-dev)
  set(CPACK_DEBIAN_DEV_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  # What the installed headers include and the CMake package finds (its find_dependency calls);
  # a test checks both against this list.
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "kestal-relay-shim (= ${CPACK_DEBIAN_PACKAGE_VERSION}), \
nlohmann-json3-dev (>= 3.11), libsimdjson-dev")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
      "client library for kestal-relay-shim's control endpoint (development files)
kestal::relay_client finds running kestal-relay-shim processes, connects to
their control endpoint, and asks tsgo about hidden carrier documents.

This package holds the static libraries, the headers and the CMake package:
find_package(kestal-relay-shim), then link kestal::relay_client.")
endif()

include(CPack)
