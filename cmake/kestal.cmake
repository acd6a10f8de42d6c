# Shared settings for every target of ours; third-party headers stay SYSTEM includes.
# They hold for building this tree only ($<BUILD_INTERFACE:...>): an installed static library
# links these targets too, and must not hand -Werror or a source-tree path to its users.

add_library(kestal_options INTERFACE)
set_target_properties(kestal_options PROPERTIES EXPORT_NAME options)
target_compile_options(kestal_options INTERFACE "$<BUILD_INTERFACE:-Wall;-Wextra;-Werror>")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 at -O2 and above reports std::string concatenation as overlapping memcpy (GCC bug
  # 105651), a false positive that would fail every optimised build.
  target_compile_options(kestal_options INTERFACE $<BUILD_INTERFACE:-Wno-restrict>)
endif()
# ASIO_DISABLE_STD_ALIGNED_ALLOC: otherwise Asio picks its allocation functions by which header came
# first, and one inline function can differ between files (ASan saw mismatched new/delete).
target_compile_definitions(kestal_options INTERFACE
                           "$<BUILD_INTERFACE:ASIO_NO_DEPRECATED;ASIO_DISABLE_STD_ALIGNED_ALLOC>")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio 1.22 does not detect clang's coroutines with libstdc++.
  target_compile_definitions(kestal_options INTERFACE
                             "$<BUILD_INTERFACE:ASIO_HAS_CO_AWAIT=1;ASIO_HAS_STD_COROUTINE=1>")
else()
  target_compile_options(kestal_options INTERFACE $<BUILD_INTERFACE:-fcoroutines>)
endif()
target_include_directories(kestal_options INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
target_link_libraries(kestal_options INTERFACE Threads::Threads)

# kestal_library(<name> SOURCES ... [DEPS ...]) makes the static library kestal::<name>.
function(kestal_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kestal_${name} STATIC ${ARG_SOURCES})
  add_library(kestal::${name} ALIAS kestal_${name})
  set_target_properties(kestal_${name} PROPERTIES EXPORT_NAME ${name})
  target_link_libraries(kestal_${name} PUBLIC kestal_options ${ARG_DEPS})
endfunction()

# kestal_test(<name> SOURCES ... DEPS ...) makes one GoogleTest executable registered with CTest.
function(kestal_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestal_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()
