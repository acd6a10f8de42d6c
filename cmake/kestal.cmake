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

# Asio, the JSON library and GoogleTest are most of each file's compile time; two precompiled
# headers (one for libraries and programs, one for tests) are built once and reused by every target.
# On in the unoptimised presets only: g++ 12 inlines differently behind one, and its optimised
# builds then report false overflows (-Wstringop-overflow, -Warray-bounds). GCC only: clang
# refuses a precompiled header whose macros differ from the file's own.
option(KESTAL_PCH "Precompile the heavy third-party headers (g++ only)" OFF)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KESTAL_PCH OFF)
endif()
set(kestal_pch_headers <asio.hpp> <nlohmann/json.hpp> <string> <vector> <memory> <functional>
                       <optional> <span> <string_view> <chrono> <map> <unordered_map>)
if(KESTAL_PCH)
  add_library(kestal_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kestal_pch PRIVATE kestal_options nlohmann_json::nlohmann_json)
  target_precompile_headers(kestal_pch PRIVATE ${kestal_pch_headers})
endif()

# Extra compile options for test code only: CI builds the tests unoptimised under the sanitizers,
# where optimising them costs much of the build and checks nothing of the shim.
set(KESTAL_TEST_CXX_FLAGS "" CACHE STRING "Extra compile options for the tests (a list)")

# kestal_use_pch(<target> [TEST]) compiles <target> with the shared precompiled header.
function(kestal_use_pch target)
  if(NOT KESTAL_PCH)
    return()
  endif()
  if("TEST" IN_LIST ARGN)
    if(NOT TARGET kestal_pch_test)
      add_library(kestal_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
      target_link_libraries(kestal_pch_test PRIVATE kestal_options nlohmann_json::nlohmann_json
                            GTest::gtest GTest::gmock)
      target_compile_options(kestal_pch_test PRIVATE ${KESTAL_TEST_CXX_FLAGS})
      target_precompile_headers(kestal_pch_test PRIVATE ${kestal_pch_headers}
                                <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${target} REUSE_FROM kestal_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM kestal_pch)
  endif()
endfunction()

# kestal_library(<name> SOURCES ... [DEPS ...]) makes the static library kestal::<name>.
function(kestal_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kestal_${name} STATIC ${ARG_SOURCES})
  add_library(kestal::${name} ALIAS kestal_${name})
  set_target_properties(kestal_${name} PROPERTIES EXPORT_NAME ${name})
  target_link_libraries(kestal_${name} PUBLIC kestal_options ${ARG_DEPS})
  kestal_use_pch(kestal_${name})
endfunction()

# kestal_test(<name> SOURCES ... DEPS ...) makes one GoogleTest executable registered with CTest.
function(kestal_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestal_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${KESTAL_TEST_CXX_FLAGS})
  kestal_use_pch(${name} TEST)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()
