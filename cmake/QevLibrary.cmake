# Precompiled headers: every library made with qev_library shares one
# precompiled standard library + fmt, every test program one with GoogleTest
# added (parsing these is most of a typical file's compile time). GCC uses a
# shared PCH only when the macros it saw and -fPIC/-fPIE match exactly, so the
# owners below and every user get the same flags: fmt's FMT_SHARED and
# -pthread's _REENTRANT (GStreamer's flags bring it to some targets anyway).
# GCC silently ignores a PCH made with -fPIC in a -fPIE file, hence an
# executable owns the tests' PCH. Clang (the fuzz build) rejects any mismatch
# as an error, so only GCC builds use them.
if(NOT DEFINED QEV_PCH)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(QEV_PCH ON)
  else()
    set(QEV_PCH OFF)
  endif()
endif()
set(QEV_PCH ${QEV_PCH} CACHE BOOL "Precompiled headers for libraries and tests (GCC only)")
set(QEV_PCH_COMMON <algorithm> <array> <chrono> <cstddef> <cstdint> <functional> <map> <memory>
    <mutex> <optional> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h>)
if(QEV_PCH)
  add_library(qev_pch_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_owner.cpp)
  target_precompile_headers(qev_pch_lib PRIVATE ${QEV_PCH_COMMON})
  target_link_libraries(qev_pch_lib PRIVATE fmt::fmt)
  target_compile_options(qev_pch_lib PRIVATE -pthread)
  add_executable(qev_pch_test EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/pch_owner.cpp)
  target_precompile_headers(qev_pch_test PRIVATE ${QEV_PCH_COMMON} <gtest/gtest.h>)
  target_link_libraries(qev_pch_test PRIVATE fmt::fmt GTest::gtest)
  target_compile_options(qev_pch_test PRIVATE -pthread)
endif()

# qev_use_pch(<target> lib|test): gives a target the shared precompiled headers.
function(qev_use_pch target kind)
  if(NOT QEV_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM qev_pch_${kind})
  target_link_libraries(${target} PRIVATE fmt::fmt)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# qev_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library folder holds include/ (public headers), src/ and tests/.
# A library or test that includes Boost.Asio or Boost.Beast lists qev_asio in
# its DEPS (PUBLIC when its own headers include Asio): Asio and Beast are then
# compiled once, in libs/qev-asio, instead of in every file that uses them.
function(qev_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qev_use_pch(${target} lib)
endfunction()

# qev_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# One GoogleTest program; each test gets its own HOME and XDG_RUNTIME_DIR
# through scripts/with-temp-home so no test touches the real user folders.
# The fuzz build defines and registers test programs (their folders may set
# properties on them) but builds none: it runs only the tests labelled fuzz.
function(qev_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(QEV_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  qev_use_pch(${name} test)
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-temp-home $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

# qev_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark program, not a test.
function(qev_benchmark name)
  if(NOT QEV_BUILD_BENCHMARKS OR QEV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# qev_fuzz(<name> SOURCES ... DEPS ... CORPUS <dir> [SECONDS s])
# A libFuzzer target, built only in the clang build with QEV_FUZZ=ON (which
# compiles just the fuzz targets and what they link). Its test (label "fuzz")
# runs it for a bounded time from a copy of the seed corpus; any crash or
# sanitizer report fails it.
function(qev_fuzz name)
  if(NOT QEV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 10)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(qev_fuzzers ${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-run $<TARGET_FILE:${name}> ${ARG_CORPUS}
                   ${CMAKE_CURRENT_BINARY_DIR}/fuzz ${name} ${ARG_SECONDS})
  math(EXPR timeout "${ARG_SECONDS} * 4 + 120")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()
