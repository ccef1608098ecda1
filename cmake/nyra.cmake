# Shared compile settings and the small helpers every module uses.

add_library(nyra_warnings INTERFACE)
target_compile_options(nyra_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
# The warning is about headers, where a type of an unnamed namespace differs per file; a unity
# build includes every source file like a header, so it would report each source's own types.
if(NYRA_UNITY_BUILD)
  target_compile_options(nyra_warnings INTERFACE -Wno-subobject-linkage)
endif()

# LLVM's linker takes a quarter of the default one's time over the same objects, and a tree links a
# hundred programs. The Windows build keeps MinGW's own.
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld NYRA_HAS_LLD)
  if(NYRA_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(NYRA_SANITIZE)
  add_compile_options(-fsanitize=${NYRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${NYRA_SANITIZE})
  # Run-time picked vector copies resolve before the sanitizer runtime starts; these builds test
  # the portable copy instead.
  add_compile_definitions(NYRA_NO_VECTOR_CLONES)
  # With the sanitizers' instrumentation GCC 12 reports uninitialised reads inside libstdc++'s own
  # std::regex and std::function moves that are not there; the normal build keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
  # Line tables are all a report needs, and -Og keeps the stacks' frames and costs a third less to
  # compile than -O1: these builds are for finding faults. The engines' hot kernels keep the -O3
  # their own folders give them, so the tests that run models stay quick.
  add_compile_options(-Og -g1)
endif()

# nyra_library(name SOURCES ... [DEPS ...]) — one module, one library, headers from the repo root.
function(nyra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE nyra_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The test programs' precompiled header: GoogleTest and the standard headers most tests include.
# Parsing them is a third of a small test file's compile time; the header is built once per tree,
# by nyra_test_pch with a test program's flags, and every test program reuses it. The compiler
# checks that the flags match: a header built with other ones fails the build (-Winvalid-pch is an
# error under -Werror) rather than being parsed again in silence.
set(nyra_test_pch_source "${CMAKE_BINARY_DIR}/nyra_test_pch.cpp")
file(CONFIGURE OUTPUT "${nyra_test_pch_source}" CONTENT "// The test programs' precompiled header.\n")
add_library(nyra_test_pch OBJECT "${nyra_test_pch_source}")
target_link_libraries(nyra_test_pch PRIVATE GTest::gtest nyra_warnings)
# GTK's and PulseAudio's compile flags define _REENTRANT, which glibc's headers test; every test
# program defines it (glibc ignores it today), so one header serves them all.
target_compile_definitions(nyra_test_pch PRIVATE _REENTRANT)
# Test code runs once per case and waits more than it computes: -Og halves its compile time, and
# the product code it drives keeps the build's own optimisation (its libraries are not test code).
set(nyra_test_optimisation "$<$<NOT:$<CONFIG:Debug>>:-Og>")
target_compile_options(nyra_test_pch PRIVATE "${nyra_test_optimisation}")
target_precompile_headers(nyra_test_pch PRIVATE
  <gtest/gtest.h> <chrono> <expected> <filesystem> <span> <thread>)
set(nyra_test_pch_warnings
  "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-restrict>")
# ccache caches a compile that reads a precompiled header only when told it may ignore the
# macros and time stamps it cannot see through the header, and the header's fresh file time.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set_target_properties(nyra_test_pch PROPERTIES CXX_COMPILER_LAUNCHER
    "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
endif()

# RUNNER for the test programs that start processes: a test that leaves one running fails
# (testing/leftover_check.py).
set(NYRA_LEFTOVER_CHECK ${CMAKE_SOURCE_DIR}/testing/leftover_check.py)

# nyra_test(name SOURCES ... [DEPS ...] [LABELS ...]) — one GoogleTest binary; each case is a CTest test.
# Labels: "threads" (also run under ThreadSanitizer), "slow" (quality runs on real audio; skipped by the
# sanitizer builds), "gui" (needs a display or a session bus, which each test starts for itself;
# skipped by the sanitizer builds).
# RUNNER names a program that each test (and the listing of tests) runs under, e.g. a session.
# TIMEOUT (seconds, default 600) bounds each test. SERIAL runs each test while no other runs.
function(nyra_test name)
  cmake_parse_arguments(ARG "SERIAL" "RUNNER;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_RUNNER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_RUNNER})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                        nyra_warnings nyra_sanitizer_options)
  target_precompile_headers(${name} REUSE_FROM nyra_test_pch)
  target_compile_definitions(${name} PRIVATE _REENTRANT)
  # GCC 12 stops treating the standard library's inlined string copies as system-header code once
  # they come from a precompiled header, and reports its known false positives there.
  target_compile_options(${name} PRIVATE "${nyra_test_pch_warnings}" "${nyra_test_optimisation}")
  get_target_property(launcher nyra_test_pch CXX_COMPILER_LAUNCHER)
  if(launcher)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
  endif()
  # The sanitizer settings are a few lines that include nothing; loading the header costs more.
  set_source_files_properties("${CMAKE_SOURCE_DIR}/testing/sanitizer_options.cpp"
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(WIN32)
    # Under Wine the limit is ctest's --timeout for all tests alike: a hung wake-up or a stuck
    # Wine server shows as a time-out there, not as a long wait.
    set(properties)
  endif()
  set(labels_script "")
  if(ARG_LABELS)
    # gtest_discover_tests flattens its PROPERTIES into one list, so a second label would be read
    # as a property's name: the first label goes there (every case gets it, even one whose name
    # the module leaves out of its list), and a script included after the discovered cases sets
    # the whole list on each of them.
    list(GET ARG_LABELS 0 first_label)
    list(APPEND properties LABELS ${first_label})
    list(LENGTH ARG_LABELS label_count)
    if(label_count GREATER 1)
      set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
      file(CONFIGURE OUTPUT "${labels_script}" @ONLY CONTENT [=[
foreach(test IN LISTS @name@_TESTS)
  set_tests_properties("${test}" PROPERTIES LABELS "@ARG_LABELS@")
endforeach()
]=])
    endif()
  endif()
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(properties)
    list(PREPEND properties PROPERTIES)
  endif()
  # A program's cases are listed by running it. The first ctest run in a tree does that for every
  # program, one after another on one core; a sanitizer tree lists each program as soon as it is
  # linked instead, beside the rest of its build. The others list before the tests: another RUNNER
  # may need what only the test run has (a display, a session), and Wine's programs start badly
  # many at once. The leftover check runs a listing as it is.
  set(discovery PRE_TEST)
  if(NYRA_SANITIZE AND (NOT ARG_RUNNER OR ARG_RUNNER STREQUAL NYRA_LEFTOVER_CHECK))
    set(discovery POST_BUILD)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE ${discovery} DISCOVERY_TIMEOUT 60 ${properties})
  if(labels_script)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
  string(REPLACE ";" "," labels "${ARG_LABELS}")
  set_property(GLOBAL APPEND PROPERTY NYRA_TEST_PROGRAMS "${name} ${labels}")
endfunction()

# nyra_test_programs.txt in the build folder: one line per test program, its name and its labels
# (comma-separated), so a build that runs only some labels (./test's sanitizer builds) builds only
# their programs. Written once every module has been read.
function(nyra_write_test_programs)
  get_property(programs GLOBAL PROPERTY NYRA_TEST_PROGRAMS)
  list(JOIN programs "\n" text)
  file(WRITE "${CMAKE_BINARY_DIR}/nyra_test_programs.txt" "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL nyra_write_test_programs)

# nyra_embed_file(<target> FILE <path> FUNCTION <qualified name>) — compiles the bytes of <path> into
# <target>'s read-only data and defines `std::span<const std::uint8_t> <qualified name>()` over
# them. The assembler copies the file in (.incbin), so the compiler never parses a giant array; the
# object is rebuilt when the file changes.
function(nyra_embed_file target)
  cmake_parse_arguments(ARG "" "FILE;FUNCTION" "" ${ARGN})
  if(NOT EXISTS "${ARG_FILE}")
    message(FATAL_ERROR "Embedded file not found: ${ARG_FILE}")
  endif()
  string(REGEX REPLACE "::[^:]+$" "" namespace "${ARG_FUNCTION}")
  string(REGEX REPLACE "^.*::" "" function "${ARG_FUNCTION}")
  string(MAKE_C_IDENTIFIER "nyra_embedded_${ARG_FUNCTION}" symbol)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp")
  # A read-only data section of its own: ELF's, or PE's (whose assembler has no section stack).
  if(WIN32)
    set(section_open [=[.section .rdata$@symbol@,\"dr\"]=])
    set(section_close ".text")
  else()
    set(section_open [=[.pushsection .rodata.@symbol@,\"a\",@progbits]=])
    set(section_close ".popsection")
  endif()
  string(CONFIGURE "${section_open}" section_open @ONLY)
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT [=[
// Generated by nyra_embed_file from @ARG_FILE@; do not edit.
#include <cstdint>
#include <span>

__asm__("@section_open@\n"
        ".balign 64\n"
        ".globl @symbol@_begin\n"
        "@symbol@_begin:\n"
        ".incbin \"@ARG_FILE@\"\n"
        ".globl @symbol@_end\n"
        "@symbol@_end:\n"
        "@section_close@\n");

extern "C" const std::uint8_t @symbol@_begin[];
extern "C" const std::uint8_t @symbol@_end[];

namespace @namespace@ {
std::span<const std::uint8_t> @function@() { return {@symbol@_begin, @symbol@_end}; }
}  // namespace @namespace@
]=])
  target_sources(${target} PRIVATE "${source}")
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${ARG_FILE}")
endfunction()
