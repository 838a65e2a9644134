# Helpers shared by every folder's CMakeLists.txt.

# vod_library(NAME SOURCES src... [DEPS target...] [PRIVATE_DEPS target...])
function(vod_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(VOD_STORE_BUILD)
    target_compile_definitions(${name} PUBLIC VOD_STORE_BUILD=1)
  endif()
endfunction()

# Precompiled headers shared by the suites (vod_test_pch: gtest) and by the benchmarks
# (vod_bench_pch: the benchmark library), each with the standard headers nearly every one of them
# parses: compiled once and reused by every suite or benchmark, whose batches otherwise parse them
# again each. GCC only: clang refuses a precompiled header made under other command-line macros,
# and the suites add macros of their own. A header GCC cannot use is parsed as text, never a failure.
function(vod_use_shared_pch name pch framework header)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR VOD_FUZZ OR NOT VOD_PCH)
    return()
  endif()
  # Qt's targets make their users position-independent code (-fPIC), and GCC will not use a header
  # precompiled without it: a program that links Qt parses its headers itself.
  get_target_property(links ${name} LINK_LIBRARIES)
  list(FILTER links INCLUDE REGEX "^Qt[0-9]*::")
  if(links)
    return()
  endif()
  if(NOT TARGET ${pch})
    set(source ${PROJECT_BINARY_DIR}/${pch}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// A shared precompiled header is made from this empty unit.\n")
    endif()
    add_library(${pch} OBJECT ${source})
    target_link_libraries(${pch} PRIVATE ${framework})
    # Compiled as its users are (the suites at -Og; see vod_test).
    get_target_property(options ${name} COMPILE_OPTIONS)
    if(options)
      target_compile_options(${pch} PRIVATE ${options})
    endif()
    target_precompile_headers(${pch} PRIVATE
      ${header} <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream>
      <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread>
      <variant> <vector>)
  endif()
  target_precompile_headers(${name} REUSE_FROM ${pch})
endfunction()

# The suites' own code (their programs', their shared helpers' and the fuzz targets' replays)
# compiles at -Og, in about two thirds of the -O2 time; the libraries it tests keep their own
# optimisation. In the default build a suite's program carries no line tables, as a benchmark's
# (see vod_bench): its own code compiles without them and its link leaves out the libraries'. They
# took most of each suite's link, and a suite is read by its results, whose failed checks name
# their file and line themselves; a crash's backtrace still names the functions. The sanitizer and
# fuzz builds, and a Debug build, keep them.
function(vod_test_code_options name)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -Og)
    if(NOT VOD_SANITIZE AND NOT VOD_FUZZ)
      target_compile_options(${name} PRIVATE -g0)
      get_target_property(type ${name} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_link_options(${name} PRIVATE LINKER:--strip-debug)
      endif()
    endif()
  endif()
endfunction()

# The exit status of a test program whose cases all passed or skipped, one or more skipped
# (tests/support/SkippedCases.cpp): ctest shows it as skipped, never as passed.
set(VOD_SKIPPED_EXIT_CODE 77)

# vod_test(NAME LABEL label... SOURCES src... [DEPS target...] [TIMEOUT seconds] [SHARDS n] [COST seconds])
# One gtest executable (the framework's own main, GTest::gmock_main; a sandbox of its own from
# tests/support/TestSandbox.cpp), registered with ctest as one test under the labels; run the
# executable itself with --gtest_filter to pick single cases. With SHARDS, ctest runs it as n tests
# (NAME_1of<n>, ...), each process taking every n-th case (the framework's own sharding): a suite
# that mostly waits on its backend then waits beside the others instead of after them. COST, about
# the seconds a long suite takes alone (each shard's), makes ctest start it before the short ones
# when it runs several at once and has no timings of its own yet (a fresh tree): otherwise the
# suites start in the order they are listed, and a long one listed last ends the run alone.
function(vod_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS;COST" "LABEL;SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vod_test_main GTest::gmock_main GTest::gmock GTest::gtest
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  vod_test_code_options(${name})
  vod_use_shared_pch(${name} vod_test_pch GTest::gtest <gtest/gtest.h>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set(tests ${name})
  if(ARG_SHARDS GREATER 1)
    set(tests)
    foreach(shard RANGE 1 ${ARG_SHARDS})
      set(test ${name}_${shard}of${ARG_SHARDS})
      list(APPEND tests ${test})
      add_test(NAME ${test} COMMAND ${name} --gtest_brief=1)
      math(EXPR index "${shard} - 1")
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS}"
                                                             "GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  endif()
  foreach(test ${tests})
    set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT}
                                            SKIP_RETURN_CODE ${VOD_SKIPPED_EXIT_CODE})
    if(ARG_COST)
      set_tests_properties(${test} PROPERTIES COST ${ARG_COST})
    endif()
    if(VOD_SANITIZE STREQUAL "thread")
      # Libraries built without TSan (Qt's image and painting threads, glibc's time zone) synchronise
      # in ways it cannot see: their own calls into its interceptors (allocation, copying) are not
      # checked. Every access made by our code still is. Programs a test starts inherit this.
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TSAN_OPTIONS=ignore_noninstrumented_modules=1")
    elseif(VOD_SANITIZE STREQUAL "address")
      # Leaks inside system libraries that keep what they load for the process's life are listed there.
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                   "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
    endif()
  endforeach()
endfunction()

# vod_test_library(NAME SOURCES src... [DEPS target...]): a helper several suites share, compiled
# once as a static library (as the suites' own code, see vod_test_code_options) instead of once in
# every suite.
function(vod_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vod_test_code_options(${name})
endfunction()

# vod_bench(NAME SOURCES src... [DEPS target...])
function(vod_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # In the default build a benchmark program carries no line tables (its own code compiles without
  # them and its link leaves out the libraries'): they took two thirds of each benchmark's link and
  # the benchmarks are read by their numbers; their functions keep their names in a backtrace. The
  # suites, and the sanitizer and fuzz builds, keep them.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT VOD_SANITIZE AND NOT VOD_FUZZ)
    target_compile_options(${name} PRIVATE -g0)
    target_link_options(${name} PRIVATE LINKER:--strip-debug)
  endif()
  vod_use_shared_pch(${name} vod_bench_pch benchmark::benchmark <benchmark/benchmark.h>)
endfunction()

# vod_unity_skip_generated(DIR): generated protocol-buffer sources (*.pb.cc) of every target in DIR
# and below compile alone, outside the unity batches: each defines file-level tables under the same
# names. Called once from the top-level list, after every folder has made its targets.
function(vod_unity_skip_generated dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    if(sources)
      list(FILTER sources INCLUDE REGEX "\\.pb\\.cc$")
      if(sources)
        set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    vod_unity_skip_generated(${subdir})
  endforeach()
endfunction()
