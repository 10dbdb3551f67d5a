# Common settings for every target of the project.
add_library(qv_common INTERFACE)
target_compile_options(qv_common INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  # g++ 12 flags every coroutine frame that holds a lambda or a local type as if it crossed
  # translation units; hundreds of these would bury the warnings that matter.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>
  # GCC collects its own garbage from a few hundred MB on; a unity batch peaks near 2 GB, and the
  # collections cost up to a seventh of its compile time (about 6 % on average). Collecting only
  # past 1 GB trades that for a fifth to a half more memory (scripts/lib/common.sh counts 2 GB
  # per job). The code generated is the same.
  "$<$<CXX_COMPILER_ID:GNU>:--param=ggc-min-expand=100;--param=ggc-min-heapsize=1048576>")
target_include_directories(qv_common INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(qv_common INTERFACE Threads::Threads nlohmann_json::nlohmann_json)
# The packaged spdlog is a compiled library; every target sees the same macros so the PCH stays valid.
target_compile_definitions(qv_common INTERFACE SPDLOG_FMT_EXTERNAL SPDLOG_SHARED_LIB SPDLOG_COMPILED_LIB)
if(QV_TSAN)
  # GCC with TSan: -Wtsan fires at every Asio fence (Asio's fenced handler calls are already
  # ordered by its scheduler's mutex), and the instrumented inlining makes GCC pair an Asio
  # coroutine frame's aligned_alloc with the frame's own operator delete, which frees it correctly.
  # -O1: the instrumented tree compiles about a third faster than at -O2 and still runs inlined code.
  target_compile_options(qv_common INTERFACE -O1 -fsanitize=thread
                         "$<$<CXX_COMPILER_ID:GNU>:-Wno-tsan;-Wno-mismatched-new-delete>")
  target_link_options(qv_common INTERFACE -fsanitize=thread)
endif()
if(QV_ASAN)
  # Every undefined-behaviour report ends the test, so ctest counts it as failed. The SDK and the
  # built-in plugins take the same flags.
  set(QV_ASAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(qv_common INTERFACE -O1 ${QV_ASAN_FLAGS}
                         "$<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>")
  target_link_options(qv_common INTERFACE -fsanitize=address,undefined)
endif()

# Test and fuzz executables link with lld where it is installed: several times faster than ld.bfd
# on these large binaries. The shipped binary and the benchmarks keep the default linker.
find_program(QV_LLD ld.lld)
mark_as_advanced(QV_LLD)

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang (CXX=clang++)")
  endif()
  # Every report ends the run (-fno-sanitize-recover), so the fuzzer counts it as a crash.
  # -O1: instrumented code compiles much faster than at -O2 and runs nearly as fast.
  target_compile_options(qv_common INTERFACE -O1 -fsanitize=address,undefined,fuzzer-no-link
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qv_common INTERFACE -fsanitize=address,undefined)
  if(QV_LLD)
    target_link_options(qv_common INTERFACE -fuse-ld=lld)
  endif()
endif()

# qv_pkg_link_flags(VAR MODULE): the link flags of a pkg-config module, from one call.
# pkg_check_modules makes a dozen, and for grpc++ (a hundred abseil packages behind it) each costs
# a second of CPU: most of a configure that runs three times in scripts/test.
function(qv_pkg_link_flags var module)
  if(NOT DEFINED CACHE{QV_PKG_LIBS_${module}})
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs ${module} OUTPUT_VARIABLE flags
                    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "pkg-config: package ${module} not found")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(QV_PKG_LIBS_${module} "${flags}" CACHE INTERNAL "link flags of ${module}")
  endif()
  set(${var} "${QV_PKG_LIBS_${module}}" PARENT_SCOPE)
endfunction()

# One precompiled header shared by all targets (same flags everywhere, so it can be reused).
add_library(qv_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cpp)
target_link_libraries(qv_pch PUBLIC qv_common)
target_precompile_headers(qv_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/pch.hpp)

# Unity builds paste a few sources into one translation unit: a cold build (CI, a first install)
# then parses the heavy headers and instantiates the common templates once per batch instead of
# once per file. A source whose file-local names would clash with a batch goes to another one
# (cmake/unity_skips.py --batches); one whose names clash with a header's compiles alone.
# The batches are cut by a Python script, one call per target. FindPython would ask the
# interpreter a dozen questions, and a version manager's shim in PATH (pyenv) costs a second or
# more per call: find python3 once and call the interpreter behind any shim.
if(QV_UNITY_BUILD)
  find_program(QV_PYTHON3 NAMES python3)
  mark_as_advanced(QV_PYTHON3)
  if(QV_PYTHON3)
    execute_process(COMMAND ${QV_PYTHON3} -c "import sys; print(sys.executable)"
                    OUTPUT_VARIABLE qv_python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qv_python_rc)
    if(qv_python_rc EQUAL 0 AND EXISTS "${qv_python}")
      set(Python3_EXECUTABLE "${qv_python}")
      set(Python3_Interpreter_FOUND ON)
    endif()
  endif()
endif()
# qv_unity_batches(TARGET SOURCES...): batches of QV_UNITY_BATCH sources; a caller's QV_BATCH_SIZE
# overrides it (the suites use QV_TEST_UNITY_BATCH).
function(qv_unity_batches target)
  if(NOT QV_UNITY_BUILD OR NOT Python3_Interpreter_FOUND)
    return()
  endif()
  if(NOT QV_BATCH_SIZE)
    set(QV_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_skips.py --batches ${QV_BATCH_SIZE}
                          ${PROJECT_SOURCE_DIR} ${ARGN}
                  OUTPUT_VARIABLE batches OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  foreach(entry IN LISTS batches)
    string(FIND "${entry}" "=" eq REVERSE)
    string(SUBSTRING "${entry}" 0 ${eq} src)
    math(EXPR eq "${eq} + 1")
    string(SUBSTRING "${entry}" ${eq} -1 batch)
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${batch})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# Areas no proxied request runs through: the admin panel and its API, sign-in and accounts,
# operations, the market, containers and the database layer under them. Their code waits on
# databases, disks and people, so -O1 serves it as well as -O2 at less compile time, and
# batches twice the size parse and instantiate the shared headers half as often. The request
# path's areas keep -O2 and their batches, which bench/proxy measures.
set(QV_COLD_AREAS db containers identity admin ops market)
set(QV_COLD_AREA_FLAGS -O1 CACHE STRING "Optimisation of the areas off the request path")
set(QV_COLD_UNITY_BATCH 16 CACHE STRING "Sources per unity batch of the areas off the request path")

# qv_area(NAME DEPS a b ... LIBS x y ...): a static library from src/NAME/**.cpp.
function(qv_area name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qv_${name} STATIC ${srcs})
  target_link_libraries(qv_${name} PUBLIC qv_common)
  foreach(d IN LISTS A_DEPS)
    target_link_libraries(qv_${name} PUBLIC qv_${d})
  endforeach()
  if(A_LIBS)
    target_link_libraries(qv_${name} PUBLIC ${A_LIBS})
  endif()
  target_precompile_headers(qv_${name} REUSE_FROM qv_pch)
  # The instrumented trees (ThreadSanitizer, fuzz) are not timed: every area takes the larger batches.
  if(name IN_LIST QV_COLD_AREAS OR QV_TSAN OR QV_ASAN OR QV_FUZZ)
    set(QV_BATCH_SIZE ${QV_COLD_UNITY_BATCH})
  endif()
  if(name IN_LIST QV_COLD_AREAS)
    if(NOT QV_TSAN AND NOT QV_ASAN AND NOT QV_FUZZ)
      # As in the instrumented build, GCC at -O1 pairs an Asio coroutine frame's aligned_alloc with
      # the frame's own operator delete, which frees it correctly.
      target_compile_options(qv_${name} PRIVATE ${QV_COLD_AREA_FLAGS}
                             "$<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>")
    endif()
  endif()
  qv_unity_batches(qv_${name} ${srcs})
endfunction()

# Test code (the suites, their support library and precompiled header) is compiled without
# optimisation or debug information: about a sixth less compile time than -O1 with line tables,
# and smaller objects to link. The code under test keeps its own flags. The instrumented build
# keeps -O1 and line tables: the sanitizers check every access of unoptimised code, and their
# reports need the lines.
if(QV_TSAN OR QV_ASAN)
  set(QV_TEST_CODE_FLAGS -O1)
else()
  set(QV_TEST_CODE_FLAGS -O0 -g0)
endif()

# qv_tests(AREA LIBS ...): one GoogleTest executable from tests/AREA/*.cpp.
function(qv_tests area)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  # Sample plugins are their own project, built out of tree against the installed SDK.
  list(FILTER srcs EXCLUDE REGEX "/sample_plugins/")
  if(NOT srcs)
    return()
  endif()
  if(QV_TSAN AND QV_TSAN_SUITES)
    # The instrumented build needs only the sources that hold the suites its stage runs, and the
    # suite's helper sources (no test of their own).
    string(REPLACE ";" "|" suites "${QV_TSAN_SUITES}")
    set(kept)
    set(tested OFF)
    foreach(src IN LISTS srcs)
      file(READ ${src} text)
      if(text MATCHES "(TEST|TEST_F|TEST_P)\\((${suites}),")
        list(APPEND kept ${src})
        set(tested ON)
      elseif(NOT text MATCHES "(TEST|TEST_F|TEST_P)\\([A-Za-z_0-9]+,")
        list(APPEND kept ${src})
      endif()
    endforeach()
    if(NOT tested)
      return()
    endif()
    set(srcs ${kept})
  endif()
  add_executable(${area}_tests ${srcs})
  target_link_libraries(${area}_tests PRIVATE qv_test_support qv_${area} ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${area}_tests REUSE_FROM qv_test_pch)
  target_compile_options(${area}_tests PRIVATE ${QV_TEST_CODE_FLAGS})
  if(QV_LLD)
    target_link_options(${area}_tests PRIVATE -fuse-ld=lld)
  endif()
  set(QV_BATCH_SIZE ${QV_TEST_UNITY_BATCH})
  qv_unity_batches(${area}_tests ${srcs})
  gtest_discover_tests(${area}_tests DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS ${area})
endfunction()
