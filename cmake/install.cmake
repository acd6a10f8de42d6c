# What `cmake --install` and the Debian package hold, in the usual GNU places under the prefix:
#   bin/                              programs              (kestal_install_program)
#   share/man/man1/                   man pages, gzipped    (kestal_install_program ... MAN)
#   share/doc/kestal-relay-shim/      README.md, docs/*.md, SECURITY.md (kestal_install_docs)
#   include/, lib/, lib/cmake/kestal-relay-shim/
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

# kestal_install_library(<target> [HEADERS <dir>...]) installs a static library for other
# projects: the library into lib/, the *.hpp files below each <dir> into include/ (keeping their
# paths below <dir>), and the target into the package config, where users find it as
# kestal::<EXPORT_NAME> after find_package(kestal-relay-shim). Our own libraries that it links,
# privately too, go along into lib/ and the package config: a static library's users link them.
function(kestal_install_library target)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  kestal_export_with_dependencies(${target})
  foreach(dir IN LISTS ARG_HEADERS)
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.hpp")
  endforeach()
endfunction()

# Installs <target> and, recursively, the kestal_* targets it links into the export set, each once.
function(kestal_export_with_dependencies target)
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  get_property(done GLOBAL PROPERTY KESTAL_EXPORTED_TARGETS)
  if(target IN_LIST done)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTAL_EXPORTED_TARGETS ${target})
  install(TARGETS ${target} EXPORT kestal-relay-shim-targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(private_links ${target} LINK_LIBRARIES)
    list(APPEND links ${private_links})
  endif()
  foreach(link IN LISTS links)
    # Entries may read $<BUILD_INTERFACE:name>, $<LINK_ONLY:name> or name::@(directory).
    string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" link "${link}")
    string(REGEX REPLACE "::@\\(.*\\)$" "" link "${link}")
    if(TARGET ${link} AND link MATCHES "^kestal(_|::)")
      kestal_export_with_dependencies(${link})
    endif()
  endforeach()
endfunction()

# kestal_install_package_config() writes lib/cmake/kestal-relay-shim/ for the libraries installed
# above; call it once, after every kestal_install_library. Without such libraries it installs
# nothing.
function(kestal_install_package_config)
  get_property(exported GLOBAL PROPERTY KESTAL_EXPORTED_TARGETS)
  if(NOT exported)
    return()
  endif()
  include(CMakePackageConfigHelpers)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestal-relay-shim)
  install(EXPORT kestal-relay-shim-targets NAMESPACE kestal:: DESTINATION ${dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestal-relay-shim-config.cmake.in
                                ${PROJECT_BINARY_DIR}/kestal-relay-shim-config.cmake
                                INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestal-relay-shim-config-version.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kestal-relay-shim-config.cmake
                ${PROJECT_BINARY_DIR}/kestal-relay-shim-config-version.cmake
          DESTINATION ${dir})
endfunction()
