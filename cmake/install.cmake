# What `cmake --install` and the Debian packages hold, in the usual GNU places under the prefix.
# Component runtime (package kestal-relay-shim):
#   bin/                              programs, the tsgo wrapper (kestal_install_program,
#                                     kestal_install_script)
#   libexec/kestal-relay-shim/tsgo    a link to the wrapper, for editors that take a folder
#   share/man/man1/                   man pages, gzipped    (... MAN)
#   share/doc/kestal-relay-shim/      README.md, SECURITY.md, docs/*.md, examples/ (as in the
#                                     source tree), copyright, changelog.gz (kestal_install_docs)
#   share/bash-completion/completions/
#                                     completions           (kestal_install_completions)
# Component dev (package kestal-relay-shim-dev):
#   include/, lib/<multiarch>/, lib/<multiarch>/cmake/kestal-relay-shim/
#                                     libraries, headers and the CMake package config
#                                     (kestal_install_library, kestal_install_package_config)
#   share/doc/kestal-relay-shim-dev/  copyright, changelog.gz
# Only what these helpers name is installed: tests, benchmarks and the fake tsgo have no rules.

if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  # GNUInstallDirs would name it after the CMake project, which has underscores.
  set(CMAKE_INSTALL_DOCDIR "share/doc/kestal-relay-shim"
      CACHE PATH "Documentation root (DATAROOTDIR/doc/kestal-relay-shim)")
endif()
# Debian's layout of libraries whatever the prefix (GNUInstallDirs picks it only for the prefix
# /usr, and the package is made from a build for /usr/local): one folder per architecture, as the
# libraries we depend on have, and where find_package looks. A build folder that an earlier
# GNUInstallDirs gave its plain "lib" before this rule existed moves over, once; a value given by
# hand stays.
if(CMAKE_LIBRARY_ARCHITECTURE
   AND (NOT DEFINED CMAKE_INSTALL_LIBDIR
        OR (CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND NOT KESTAL_LIBDIR_CHOSEN
            AND DEFINED _GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX)))
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}"
      CACHE PATH "Object code libraries (lib/<multiarch tuple>)" FORCE)
endif()
set(KESTAL_LIBDIR_CHOSEN ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR has had its default applied")
include(GNUInstallDirs)
set(KESTAL_DEV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestal-relay-shim-dev)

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
# pages into share/man/man<section>/. Programs that ship are linked with full RELRO and immediate
# binding: the relocation tables and the whole GOT are read-only before main runs.
function(kestal_install_program target)
  cmake_parse_arguments(ARG "" "" "MAN" ${ARGN})
  target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  kestal_install_man_pages(${ARG_MAN})
endfunction()

# kestal_install_script(<file> [MAN <page>...]) installs a script as a program into bin/.
function(kestal_install_script file)
  cmake_parse_arguments(ARG "" "" "MAN" ${ARGN})
  install(PROGRAMS ${file} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  kestal_install_man_pages(${ARG_MAN})
endfunction()

function(kestal_install_man_pages)
  foreach(page IN LISTS ARGN)
    if(NOT TARGET man_${page})
      kestal_man_page(${page})
    endif()
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${PROJECT_BINARY_DIR}/docs/man/${page}.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
  endforeach()
endfunction()

# kestal_install_folder_link(<program> <name>) installs libexec/kestal-relay-shim/<name>, a
# relative link to bin/<program>, for editors that take a folder and start <name> in it.
function(kestal_install_folder_link program name)
  set(dir ${CMAKE_INSTALL_LIBEXECDIR}/kestal-relay-shim)
  file(RELATIVE_PATH target /prefix/${dir} /prefix/${CMAKE_INSTALL_BINDIR}/${program})
  set(link ${PROJECT_BINARY_DIR}/folder-links/${name})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/folder-links)
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
  # install(FILES) copies a link as a link.
  install(FILES ${link} DESTINATION ${dir} COMPONENT runtime)
endfunction()

# kestal_install_completions(<command> BASH <file>) installs a shell completion where
# bash-completion looks for it (its completionsdir is /usr/share/bash-completion/completions, and
# it also looks below $XDG_DATA_HOME and every $XDG_DATA_DIRS folder, which covers other prefixes).
function(kestal_install_completions command)
  cmake_parse_arguments(ARG "" "BASH" "" ${ARGN})
  install(FILES ${ARG_BASH} RENAME ${command}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT runtime)
endfunction()

# kestal_install_docs() installs the README, every docs/*.md, SECURITY.md when there is one, the
# examples, and in each package's folder the copyright and changelog that Debian asks for.
function(kestal_install_docs)
  # Laid out as in the source tree, so that the links between them work in both places.
  file(GLOB docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT runtime)
  foreach(name README.md SECURITY.md)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${name})
      install(FILES ${PROJECT_SOURCE_DIR}/${name} DESTINATION ${CMAKE_INSTALL_DOCDIR}
              COMPONENT runtime)
    endif()
  endforeach()
  # The client libraries' own pages, which the README links; the libraries come from npm and pip.
  foreach(client typescript python)
    install(FILES ${PROJECT_SOURCE_DIR}/clients/${client}/README.md
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/clients/${client} COMPONENT runtime)
  endforeach()
  # Readable, never executable: Debian keeps share/doc free of programs.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          COMPONENT runtime FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  set(changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  set(source ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
  add_custom_command(OUTPUT ${changelog} COMMAND gzip -9nc ${source} > ${changelog}
                     DEPENDS ${source} VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${changelog})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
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
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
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
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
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
  install(EXPORT kestal-relay-shim-targets NAMESPACE kestal:: DESTINATION ${dir} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestal-relay-shim-config.cmake.in
                                ${PROJECT_BINARY_DIR}/kestal-relay-shim-config.cmake
                                INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestal-relay-shim-config-version.cmake
                                   COMPATIBILITY SameMinorVersion)
  # The dev package's own copy of the license terms and history (kestal_install_docs makes the
  # changelog).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${KESTAL_DEV_DOCDIR} COMPONENT dev)
  install(FILES ${PROJECT_BINARY_DIR}/kestal-relay-shim-config.cmake
                ${PROJECT_BINARY_DIR}/kestal-relay-shim-config-version.cmake
          DESTINATION ${dir} COMPONENT dev)
endfunction()
