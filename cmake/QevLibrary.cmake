# The libraries a fuzz target links are optimised a little, as fuzzing wants
# many runs per second (_qev_fuzz_coverage).
set(QEV_FUZZ_OPT -O1)

# Precompiled headers: every library made with qev_library shares one
# precompiled standard library + fmt, every test program one with GoogleTest
# added (parsing these is most of a typical file's compile time). Every user
# gets the owner's flags: clang rejects a PCH made with a different
# -fPIC/-fPIE, -pthread, optimisation level or sanitizer set as an error, so
# an executable owns the tests' PCH and the libraries a fuzz target links
# (-fsanitize=fuzzer-no-link -O1) share a third owner made with those flags
# (_qev_fuzz_coverage). Clang's PCH also instantiates the headers' templates
# once (CMake's -fpch-instantiate-templates); without its timestamp ccache
# caches its users. A PCH names the header it was made from by absolute path
# (in the build folder) and refuses to load once that file is gone, so each
# carries the text of its files (-fmodules-embed-all-files): one that ccache
# made in another clone, since removed, still loads. -DQEV_PCH=OFF turns them off.
option(QEV_PCH "Precompiled headers for libraries and tests" ON)
set(QEV_PCH_FLAGS -pthread)
# CMake passes the PCH's absolute paths behind -Xclang, which ccache leaves
# absolute: a clone in another folder would miss for every file. The driver's
# own options get relative paths; the extension keeps the driver from taking a
# stale PCH beside the header (cmake_pch.hxx.pch) when making a new one.
if(QEV_PCH)
  list(APPEND QEV_PCH_FLAGS -Xclang -fno-pch-timestamp)
  set(CMAKE_PCH_EXTENSION .qev-pch)
  set(CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -emit-pch -Xclang -fmodules-embed-all-files
      -include <PCH_HEADER> -x c++-header)
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include-pch <PCH_FILE>)
endif()
set(QEV_PCH_COMMON <algorithm> <array> <chrono> <cstddef> <cstdint> <functional> <map> <memory>
    <mutex> <optional> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
# One owner per set of flags, as a PCH serves only files compiled with its own.
function(_qev_pch_owner name)
  cmake_parse_arguments(ARG "EXECUTABLE" "" "HEADERS;LIBS;OPTIONS" ${ARGN})
  if(ARG_EXECUTABLE)
    add_executable(${name} EXCLUDE_FROM_ALL ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch_owner.cpp)
  else()
    add_library(${name} STATIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch_owner.cpp)
  endif()
  target_precompile_headers(${name} PRIVATE ${QEV_PCH_COMMON} ${ARG_HEADERS})
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${QEV_PCH_FLAGS} ${ARG_OPTIONS})
  if(QEV_CCACHE)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch-compile)
  endif()
endfunction()
if(QEV_PCH)
  _qev_pch_owner(qev_pch_lib)
  _qev_pch_owner(qev_pch_test EXECUTABLE HEADERS <gtest/gtest.h> LIBS GTest::gtest)
  if(QEV_FUZZ)
    _qev_pch_owner(qev_pch_fuzz OPTIONS -fsanitize=fuzzer-no-link ${QEV_FUZZ_OPT})
  endif()
endif()

# Unity builds: the C++ sources of every target made here are compiled in
# batches of QEV_UNITY_BATCH files, one translation unit each, so the headers
# and templates they share are parsed and instantiated once per batch (a cold
# build takes about a third of the CPU time of separate files). CMake's own
# unity files include sources by absolute path, which keeps ccache from hitting
# in a clone in another folder; ours include them relative to the unity file.
# A file whose file-local names clash with another one's in its batch:
#   set_source_files_properties(src/x.cpp PROPERTIES QEV_UNITY OFF)
# A whole target:  set_target_properties(<target> PROPERTIES QEV_UNITY OFF)
# Everything (an IDE wants one entry per file): -DQEV_UNITY=OFF.
option(QEV_UNITY "Compile the sources of libraries and tests in batches" ON)
set(QEV_UNITY_BATCH 8 CACHE STRING "Sources per unity translation unit")

# Replaces a target's plain C++ sources by unity files; runs deferred, at the end
# of the folder's CMakeLists.txt, so it sees properties set after qev_library.
# Sources with their own definitions, include folders or dependencies, or made
# by the build, stay separate; sources with their own options are batched with
# those that have the same.
function(_qev_unity target)
  get_target_property(enabled ${target} QEV_UNITY)
  if(NOT QEV_UNITY OR (NOT enabled STREQUAL "enabled-NOTFOUND" AND NOT enabled))
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(groups "")
  foreach(src IN LISTS sources)
    set(alone TRUE)
    if(src MATCHES "\\.(cpp|cc|cxx)$" AND NOT src MATCHES "^\\$<")
      set(alone FALSE)
      foreach(prop QEV_UNITY SKIP_UNITY_BUILD_INCLUSION GENERATED COMPILE_DEFINITIONS INCLUDE_DIRECTORIES
                   OBJECT_DEPENDS)
        get_source_file_property(value ${src} ${prop})
        if(prop STREQUAL "QEV_UNITY")
          if(NOT value STREQUAL "NOTFOUND" AND NOT value)
            set(alone TRUE)
          endif()
        elseif(value)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept ${src})
      continue()
    endif()
    get_source_file_property(options ${src} COMPILE_OPTIONS)
    if(NOT options)
      set(options "")
    endif()
    string(MD5 key "${options}")
    if(NOT key IN_LIST groups)
      list(APPEND groups ${key})
      set(options_${key} "${options}")
      set(files_${key} "")
    endif()
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files_${key} ${abs})
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(n 0)
  foreach(key IN LISTS groups)
    list(LENGTH files_${key} count)
    if(count LESS 2)
      list(APPEND kept ${files_${key}})
      continue()
    endif()
    set(content "")
    set(i 0)
    foreach(abs IN LISTS files_${key})
      file(RELATIVE_PATH rel ${dir} ${abs})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR i "${i} + 1")
      if(i EQUAL QEV_UNITY_BATCH)
        list(APPEND kept ${dir}/${target}_${n}.cpp)
        _qev_unity_write(${dir}/${target}_${n}.cpp "${content}" "${options_${key}}")
        math(EXPR n "${n} + 1")
        set(content "")
        set(i 0)
      endif()
    endforeach()
    if(i GREATER 0)
      list(APPEND kept ${dir}/${target}_${n}.cpp)
      _qev_unity_write(${dir}/${target}_${n}.cpp "${content}" "${options_${key}}")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# Writes one unity file only when its text changed (no rebuild on reconfigure).
function(_qev_unity_write file content options)
  file(CONFIGURE OUTPUT ${file} CONTENT "// Generated by qev_library/qev_test: one unity batch.\n${content}")
  if(options)
    set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS "${options}")
  endif()
endfunction()

# qev_use_pch(<target> lib|test): gives a target the shared precompiled headers.
function(qev_use_pch target kind)
  if(NOT QEV_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM qev_pch_${kind})
  target_link_libraries(${target} PRIVATE fmt::fmt)
  target_compile_options(${target} PRIVATE ${QEV_PCH_FLAGS})
endfunction()

# qev_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library folder holds include/ (public headers), src/ and tests/.
# A library or test that includes Boost.Asio or Boost.Beast lists qev_asio in
# its DEPS (PUBLIC when its own headers include Asio): Asio and Beast are then
# compiled once, in libs/qev-asio, instead of in every file that uses them.
# The sanitizer build links the project's libraries as shared ones: statically,
# every test program carried a copy of most of them (300 to 600 MB each with the
# sanitizers' code, about 20 GB in all), and writing those copies was much of a
# build's time on two cores. The release build, which is packaged, stays static.
# Each library binds the calls to its own functions itself: otherwise the
# dynamic linker looks every one of them up through some sixty libraries in
# every process a test starts.
if(QEV_SANITIZE)
  set(QEV_LIBRARY_TYPE SHARED)
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-Bsymbolic-functions")
else()
  set(QEV_LIBRARY_TYPE STATIC)
endif()
function(qev_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} ${QEV_LIBRARY_TYPE} ${ARG_SOURCES})
  # Without CMake's <target>_EXPORTS define a source compiles alike in both
  # kinds, so builds of either hit the same ccache entries.
  set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qev_use_pch(${target} lib)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _qev_unity [[${target}]])")
endfunction()

# ASAN_OPTIONS of the test programs whose leak suppressions name frames inside
# libraries built without frame pointers (GLib, GStreamer, OpenSSL, PulseAudio,
# WebKit): only the full unwinder sees those frames. It walks DWARF tables for
# every frame of every allocation and release. The stack keeps ASan's 30 frames:
# 12 saved a fifth of these programs' CPU, but the faster timing let the
# bridge's close race GStreamer's SCTP decoder into an assertion.
set(QEV_ASAN_FULL_UNWIND "fast_unwind_on_malloc=0:malloc_context_size=30")

# qev_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# One GoogleTest program; each test gets its own HOME and XDG_RUNTIME_DIR
# through scripts/with-temp-home so no test touches the real user folders.
function(qev_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  qev_use_pch(${name} test)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _qev_unity [[${name}]])")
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

# qev_test_path(<target> <macro> SOURCE|BUILD <path>): <macro> is, in the
# sources of <target>, the absolute <path> (a std::string) of a file in the
# checkout or the build folder. Only one small library holds the absolute
# folders, so the test sources compile with the same command line in any
# clone and ccache hits for them there.
function(qev_test_path target macro root path)
  if(NOT TARGET qev_test_paths)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/test-paths/qev_test_paths.cpp.in
                   ${CMAKE_BINARY_DIR}/qev_test_paths.cpp @ONLY)
    add_library(qev_test_paths STATIC ${CMAKE_BINARY_DIR}/qev_test_paths.cpp)
    target_include_directories(qev_test_paths PUBLIC ${CMAKE_SOURCE_DIR}/cmake/test-paths)
  endif()
  if(root STREQUAL "SOURCE")
    set(base ${CMAKE_SOURCE_DIR})
    set(fn source)
  else()
    set(base ${CMAKE_BINARY_DIR})
    set(fn build)
  endif()
  target_link_libraries(${target} PRIVATE qev_test_paths)
  target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/cmake/test-paths/qev_test_paths.hpp)
  target_compile_definitions(${target} PRIVATE
    "${macro}=::qev::test_paths::${fn}(\"$<PATH:RELATIVE_PATH,${path},${base}>\")")
endfunction()

# qev_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark program, not a test.
function(qev_benchmark name)
  if(NOT QEV_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# qev_fuzz(<name> SOURCES ... DEPS ... CORPUS <dir> [SECONDS s])
# A libFuzzer target, built only in a clang build with QEV_FUZZ=ON, from the
# same objects as the tests: the libraries it links (and theirs) get
# libFuzzer's coverage, the others not. Its test (label "fuzz") runs it for a
# bounded time from a copy of the seed corpus; any crash or sanitizer report
# fails it.
# SECONDS is the share of a run a target asks for (10 unless it says more);
# QEV_FUZZ_SECONDS is how long a target of 10 runs: short in CI, where every
# target runs among the tests, longer by hand (-DQEV_FUZZ_SECONDS=60).
set(QEV_FUZZ_SECONDS 5 CACHE STRING "Seconds the test of a fuzz target of share 10 runs")
function(qev_fuzz name)
  if(NOT QEV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 10)
  endif()
  math(EXPR ARG_SECONDS "(${ARG_SECONDS} * ${QEV_FUZZ_SECONDS} + 9) / 10")
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link ${QEV_FUZZ_OPT})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(qev_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY QEV_FUZZ_TARGETS ${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-run $<TARGET_FILE:${name}> ${ARG_CORPUS}
                   ${CMAKE_CURRENT_BINARY_DIR}/fuzz ${name} ${ARG_SECONDS})
  math(EXPR timeout "${ARG_SECONDS} * 4 + 120")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()

# Gives every library a fuzz target links, directly or not, libFuzzer's
# coverage (QEV_FUZZ_OPT, at the top); runs once at the end of the top-level
# CMakeLists.txt. Their precompiled header is the one made with the same flags.
function(_qev_fuzz_coverage)
  get_property(pending GLOBAL PROPERTY QEV_FUZZ_TARGETS)
  set(seen "")
  while(pending)
    list(POP_FRONT pending t)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS libs iface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(NOT TARGET "${lib}")
        continue()
      endif()
      get_target_property(aliased ${lib} ALIASED_TARGET)
      if(aliased)
        set(lib ${aliased})
      endif()
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(type ${lib} TYPE)
      if(imported OR NOT type MATCHES "^(STATIC|SHARED)_LIBRARY$" OR lib IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${lib})
      list(APPEND pending ${lib})
      # Libraries no fuzz target aims at keep the build's own flags (see qev_asio).
      get_target_property(no_coverage ${lib} QEV_NO_FUZZ_COVERAGE)
      if(no_coverage)
        continue()
      endif()
      set_property(TARGET ${lib} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link ${QEV_FUZZ_OPT})
      get_target_property(pch ${lib} PRECOMPILE_HEADERS_REUSE_FROM)
      if(pch STREQUAL "qev_pch_lib")
        set_property(TARGET ${lib} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM qev_pch_fuzz)
        add_dependencies(${lib} qev_pch_fuzz)
      endif()
    endforeach()
  endwhile()
endfunction()
if(QEV_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qev_fuzz_coverage)
endif()
