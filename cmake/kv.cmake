# Shared build rules: warnings, sanitizers, and the one-library-per-deliverable layout.

set(KV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# clang checks the lock annotations of kv/thread_annotations.hpp: a guarded member touched without
# its mutex, a function that needs a mutex called without it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KV_WARNINGS -Wthread-safety)
endif()
set(KV_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# libstdc++ 12 offers std::expected only to compilers that announce the C++20 concepts level in
# full; clang 16 implements what it needs but announces an older level.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang 16 or newer is needed (clang++-16)")
  endif()
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

# GCC 12 gives well-known false positives: -Wrestrict inside std::string at -O3, and
# -Wmaybe-uninitialized inside <regex> and std::function when optimising with the sanitizers,
# -Wmismatched-new-delete on coroutine frames with a class-specific allocator.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KV_WARNINGS -Wno-restrict -Wno-mismatched-new-delete)
  if(KV_SANITIZE)
    list(APPEND KV_WARNINGS -Wno-maybe-uninitialized)
  endif()
  # Optimised, g++ 12 also misreads the inlined teardown of std::string members of defaulted
  # aggregates (the desktop program's default AppState environment) as uninitialised.
  list(APPEND KV_WARNINGS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-maybe-uninitialized>)
endif()

# ccache when it is installed and its cache folder exists; never required. KV_CCACHE=OFF, or
# CCACHE_DISABLE=1 in the environment, turns it off. A launcher given on the command line is kept.
option(KV_CCACHE "Compile through ccache when it is installed and its cache folder exists" ON)
find_program(KV_CCACHE_PROGRAM ccache)
if(KV_CCACHE AND KV_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  execute_process(COMMAND ${KV_CCACHE_PROGRAM} --get-config cache_dir RESULT_VARIABLE kv_status
    OUTPUT_VARIABLE kv_ccache_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(kv_status EQUAL 0 AND IS_DIRECTORY "${kv_ccache_dir}")
    set(CMAKE_C_COMPILER_LAUNCHER ${KV_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${KV_CCACHE_PROGRAM})
    message(STATUS "Compiling through ccache (${kv_ccache_dir})")
  endif()
endif()
# Files compiled with a precompiled header are cached only with these sloppiness settings.
if(KV_CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
  execute_process(COMMAND ${KV_CCACHE_PROGRAM} --get-config sloppiness
    OUTPUT_VARIABLE kv_sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "^,|,$" "" kv_sloppiness "${kv_sloppiness},pch_defines,time_macros")
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${kv_sloppiness} ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endforeach()
endif()

# Precompiled headers: the standard library, nlohmann/json and GoogleTest are parsed (and, with
# clang, their common templates instantiated) once per target instead of once per file. Only
# headers from outside the project go here, so editing our own headers never rebuilds a PCH.
# Measured on the sanitizer build: clang gains about a third per file; g++ gains next to nothing,
# so it is on by default for clang only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  option(KV_PCH "Precompile the standard, JSON and GoogleTest headers once per target" ON)
else()
  option(KV_PCH "Precompile the standard, JSON and GoogleTest headers once per target" OFF)
endif()
set(KV_PCH_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <string> <string_view> <thread> <tuple> <utility> <vector>
  <nlohmann/json.hpp>)
set(KV_PCH_TEST_HEADERS <gtest/gtest.h>)

# Unity builds: each library and test program is compiled as a few large files (KV_UNITY_BATCH
# sources each, 0 for all in one) so the headers and the templates they share are parsed,
# instantiated and compiled once per batch. In the sanitizer build this halves the CPU time of a
# clean build; an edit then recompiles its whole batch, so it is off by default and scripts/test
# turns it on. Every file still compiles on its own, and any set of them compiles together: names
# private to a file must not repeat in another file of the same target.
option(KV_UNITY "Compile libraries and test programs in batches of files (unity build)" OFF)
set(KV_UNITY_BATCH 16 CACHE STRING "Source files per unity batch (0: the whole target)")

function(kv_precompile target)
  if(KV_PCH)
    target_precompile_headers(${target} PRIVATE ${KV_PCH_HEADERS} ${ARGN})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # No time stamp in the header: ccache can then reuse what was compiled with it.
      target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
endfunction()

function(kv_target_defaults target)
  target_compile_options(${target} PRIVATE ${KV_WARNINGS})
  # Fuzzing runs everything under the sanitizers as well.
  if(KV_SANITIZE OR KV_FUZZ)
    target_compile_options(${target} PRIVATE ${KV_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${KV_SANITIZE_FLAGS})
  endif()
  if(KV_TEST_SEAMS)
    target_compile_definitions(${target} PRIVATE KV_TEST_SEAMS=1)
  endif()
endfunction()

# kv_library(name DIR dir DEPS ...): a static library of dir/src/*.cpp (main.cpp excluded).
function(kv_library name)
  cmake_parse_arguments(A "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${A_DIR}/src/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/src/main\\.cpp$")
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${A_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  kv_target_defaults(${name})
  if(KV_FUZZ)
    # Coverage feedback must reach the library code the fuzzers drive, not only their own files.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  kv_precompile(${name})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KV_UNITY} UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH})
endfunction()

# kv_program(name LIB lib DIR dir): the program built from dir/src/main.cpp.
function(kv_program name)
  cmake_parse_arguments(A "" "DIR;LIB" "" ${ARGN})
  add_executable(${name} ${A_DIR}/src/main.cpp)
  target_link_libraries(${name} PRIVATE ${A_LIB})
  kv_target_defaults(${name})
endfunction()

# The project's version as the tests see it (project() in the top CMakeLists.txt is its one
# source), and versions after it for the tests of the update checks: the next patch version (the
# first the update check takes for newer, with a higher build number), the one after that, and the
# next minor version.
math(EXPR kv_patch_after "${PROJECT_VERSION_PATCH} + 1")
math(EXPR kv_patch_after_next "${PROJECT_VERSION_PATCH} + 2")
math(EXPR kv_minor_after "${PROJECT_VERSION_MINOR} + 1")
set(KV_TEST_VERSIONS
  KV_PROJECT_VERSION="${PROJECT_VERSION}"
  KV_NEXT_VERSION="${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${kv_patch_after}"
  KV_AFTER_NEXT_VERSION="${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${kv_patch_after_next}"
  KV_NEXT_MINOR_VERSION="${PROJECT_VERSION_MAJOR}.${kv_minor_after}.0")

# kv_tests(name DIR dir DEPS ... [PROGRAMS ...]): one GoogleTest binary of dir/tests/*.cpp, each test
# its own CTest entry. PROGRAMS names every program of this build the tests run (from KV_BIN_DIR):
# building the test binary builds them too, so it never tests an older build of one.
function(kv_tests name)
  cmake_parse_arguments(A "" "DIR" "DEPS;PROGRAMS" ${ARGN})
  if(NOT KV_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  # Every test program ignores SIGPIPE before its tests run, as the programs it tests do, and fails
  # a test that leaves its process changed for the next (testing/src/process_state.hpp).
  add_executable(${name} ${sources} ${PROJECT_SOURCE_DIR}/testing/sigpipe_ignored.cpp
                 ${PROJECT_SOURCE_DIR}/testing/process_state_check.cpp)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KV_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ${KV_TEST_VERSIONS})
  if(A_PROGRAMS)
    add_dependencies(${name} ${A_PROGRAMS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KV_TEST_BINARIES ${name})
  set_target_properties(${name} PROPERTIES KV_TESTS_DIR ${A_DIR}/tests)
  kv_target_defaults(${name})
  kv_precompile(${name} ${KV_PCH_TEST_HEADERS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KV_UNITY} UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH})
  # Tests that leave the process without a free descriptor (DescriptorStarvation.*) run as one
  # entry of their own, where the sanitizer's type check, which needs descriptors, is told to let
  # them be (testing/descriptor-starvation.supp); every other check stays on.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 TEST_FILTER "-DescriptorStarvation.*")
  set(starving FALSE)
  foreach(source ${sources})
    file(STRINGS ${source} found REGEX "^TEST_F\\(DescriptorStarvation,")
    if(found)
      set(starving TRUE)
    endif()
  endforeach()
  if(starving)
    add_test(NAME ${name}.DescriptorStarvation COMMAND ${name} --gtest_filter=DescriptorStarvation.*)
    set_tests_properties(${name}.DescriptorStarvation PROPERTIES TIMEOUT 120 ENVIRONMENT
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/testing/descriptor-starvation.supp")
  endif()
endfunction()

# The executables defined in dir and below it.
function(kv_executables_below dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    kv_executables_below(${subdirectory} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every target is defined: fails when a test of a kv_tests binary names a program of
# this build (KV_BIN_DIR "/name", or bin("name") in the client's tests) that the binary does not
# list in PROGRAMS. Programs the tests reach another way (the package's install rules) stay
# listed by hand.
function(kv_check_test_programs)
  kv_executables_below(${CMAKE_SOURCE_DIR} programs)
  get_property(binaries GLOBAL PROPERTY KV_TEST_BINARIES)
  foreach(binary ${binaries})
    get_target_property(listed ${binary} MANUALLY_ADDED_DEPENDENCIES)
    get_target_property(dir ${binary} KV_TESTS_DIR)
    file(GLOB files ${dir}/*.cpp ${dir}/*.hpp)
    foreach(file ${files})
      file(READ ${file} text)
      foreach(program ${programs})
        if(NOT program IN_LIST listed AND (text MATCHES "\"/${program}\"" OR text MATCHES "bin\\(\"${program}\"\\)"))
          message(FATAL_ERROR "${file} runs ${program}: add it to the PROGRAMS of ${binary} (kv_tests), "
                              "or building ${binary} alone would leave an older ${program} in place")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# kv_fuzzer(name SOURCE file DEPS ...): a libFuzzer target (clang only).
function(kv_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  if(NOT KV_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCE})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
