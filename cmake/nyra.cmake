# Shared compile settings and the small helpers every module uses.

add_library(nyra_warnings INTERFACE)
target_compile_options(nyra_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)

if(NYRA_SANITIZE)
  add_compile_options(-fsanitize=${NYRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${NYRA_SANITIZE})
  # Run-time picked vector copies resolve before the sanitizer runtime starts; these builds test
  # the portable copy instead.
  add_compile_definitions(NYRA_NO_VECTOR_CLONES)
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

# nyra_test(name SOURCES ... [DEPS ...] [LABELS ...]) — one GoogleTest binary; each case is a CTest test.
# Labels: "threads" (also run under ThreadSanitizer), "slow" (quality runs on real audio; skipped by the
# sanitizer builds), "gui" (needs a display or a session bus, which each test starts for itself;
# skipped by the sanitizer builds).
# RUNNER names a program that each test (and the listing of tests) runs under, e.g. a session.
function(nyra_test name)
  cmake_parse_arguments(ARG "" "RUNNER" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_RUNNER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_RUNNER})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                        nyra_warnings)
  set(properties TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()
