# What `cmake --install` and the Debian package hold, in the usual GNU places under the prefix:
#   bin/                              programs              (kestal_install_program)
#   share/man/man1/                   man pages, gzipped    (kestal_install_program ... MAN)
#   share/doc/kestal-relay-shim/      README.md, docs/*.md, SECURITY.md (kestal_install_docs)
#   include/, lib/, lib/cmake/kestal-relay/
#                                     libraries, headers and the CMake package config
#                                     (kestal_install_library, kestal_install_package_config)
# Only what these helpers name is installed: tests, benchmarks and the fake tsgo have no rules.

if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  # GNUInstallDirs would name it after the CMake project, which has underscores.
  set(CMAKE_INSTALL_DOCDIR "share/doc/kestal-relay-shim"
      CACHE PATH "Documentation root (DATAROOTDIR/doc/kestal-relay-shim)")
endif()
include(GNUInstallDirs)

# kestal_man_page(<page>) builds docs/man/<page>.in (for example kestal-relay-shim.1.in) into
# <build>/docs/man/<page>, which `man -l` reads, and its gzipped copy for installing; the target
# man_<page> names both. Sets KESTAL_MAN_<page> to the path of the built page.
function(kestal_man_page page)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.in)
  set(built ${PROJECT_BINARY_DIR}/docs/man/${page})
  configure_file(${source} ${built} @ONLY)
  # -n keeps name and time out of the archive, so rebuilt packages stay identical.
  add_custom_command(OUTPUT ${built}.gz COMMAND gzip -9nc ${built} > ${built}.gz
                     DEPENDS ${built} ${source} VERBATIM)
  add_custom_target(man_${page} ALL DEPENDS ${built}.gz)
  set(KESTAL_MAN_${page} ${built} PARENT_SCOPE)
endfunction()

# kestal_install_program(<target> [MAN <page>...]) installs an executable into bin/ and its man
# pages into share/man/man<section>/.
function(kestal_install_program target)
  cmake_parse_arguments(ARG "" "" "MAN" ${ARGN})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(page IN LISTS ARG_MAN)
    if(NOT TARGET man_${page})
      kestal_man_page(${page})
    endif()
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${PROJECT_BINARY_DIR}/docs/man/${page}.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
endfunction()

# kestal_install_docs() installs the README, every docs/*.md and SECURITY.md when there is one.
function(kestal_install_docs)
  file(GLOB docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  foreach(name README.md SECURITY.md)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${name})
      list(APPEND docs ${PROJECT_SOURCE_DIR}/${name})
    endif()
  endforeach()
  install(FILES ${docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()

# kestal_install_library(<target> [HEADERS <dir>...]) installs a library for other projects: the
# library into lib/, the *.hpp files below each <dir> into include/ (keeping their paths below
# <dir>), and the target into the package config, where users find it as kestal-relay::<target>
# after find_package(kestal-relay). Its public link dependencies must be installable too, so a
# build-only one such as kestal_options goes in as $<BUILD_INTERFACE:kestal_options>.
function(kestal_install_library target)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  install(TARGETS ${target} EXPORT kestal-relay-targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  foreach(dir IN LISTS ARG_HEADERS)
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.hpp")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KESTAL_INSTALLED_LIBRARIES ${target})
endfunction()

# kestal_install_package_config() writes lib/cmake/kestal-relay/ for the libraries installed above;
# call it once, after every kestal_install_library. Without such libraries it installs nothing.
function(kestal_install_package_config)
  get_property(libraries GLOBAL PROPERTY KESTAL_INSTALLED_LIBRARIES)
  if(NOT libraries)
    return()
  endif()
  include(CMakePackageConfigHelpers)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestal-relay)
  install(EXPORT kestal-relay-targets NAMESPACE kestal-relay:: DESTINATION ${dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestal-relay-config.cmake.in
                                ${PROJECT_BINARY_DIR}/kestal-relay-config.cmake
                                INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestal-relay-config-version.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kestal-relay-config.cmake
                ${PROJECT_BINARY_DIR}/kestal-relay-config-version.cmake
          DESTINATION ${dir})
endfunction()
