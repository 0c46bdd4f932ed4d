# Helpers shared by every folder. Sources are globbed so that a new unit needs
# no edit of the folder's CMakeLists.txt.

# korvex_library(<name> [DEPS <targets>...])
# One library per folder, built from every .cpp/.c in that folder.
function(korvex_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# korvex_test_folder(<label> DEPS <targets>... [SUITES <pattern> <label>...])
# One GoogleTest executable per folder from every *_test.cpp in it, labelled so
# that `ctest -L <label>` runs one subsystem's tests. SUITES pairs a suite
# pattern with a second label for the suites it matches (load, fault, fuzz),
# so those can be run, or left out, on their own.
function(korvex_test_folder label)
  cmake_parse_arguments(ARG "" "" "DEPS;SUITES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  if(NOT sources)
    return()
  endif()
  set(exe ${label}_tests)
  # The two folders of tests/support/TestPaths.h, in one generated unit: a
  # definition on every compile command would keep the compiler cache from
  # serving a clone in another folder.
  set(paths ${CMAKE_CURRENT_BINARY_DIR}/TestPaths.cpp)
  file(CONFIGURE OUTPUT ${paths} CONTENT [=[
#include "tests/support/TestPaths.h"
const char* korvextest::SourceDir() { return "@PROJECT_SOURCE_DIR@"; }
const char* korvextest::BinaryDir() { return "@PROJECT_BINARY_DIR@"; }
]=] @ONLY)
  add_executable(${exe} ${sources} ${paths})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  # The listing runs as the tests start; on a loaded machine a program under
  # the sanitizers may need far more than the 5 s GoogleTest allows it.
  # NO_PRETTY_VALUES keeps a parameterised test's ctest name its GoogleTest
  # name, without the printed parameter, so TestCosts.cmake can name it.
  set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES)
  # Each labelled group is discovered on its own and left out of the folder's
  # main discovery, so no test is listed (and run) twice.
  set(pairs ${ARG_SUITES})
  set(others "")
  while(pairs)
    list(POP_FRONT pairs pattern extra)
    # Discovery cannot pass a list as a property value, so the group's second
    # label is set by a script run after the group's tests exist.
    string(MAKE_C_IDENTIFIER "${exe}_${extra}" list_var)
    gtest_discover_tests(${exe} ${common} TEST_FILTER "${pattern}" TEST_LIST ${list_var}
                         PROPERTIES LABELS ${label})
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${list_var}_labels.cmake)
    file(CONFIGURE OUTPUT ${labels_script} CONTENT [=[
foreach(test IN LISTS @list_var@)
  set_tests_properties("${test}" PROPERTIES LABELS "@label@;@extra@")
endforeach()
]=] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
    list(APPEND others "${pattern}")
  endwhile()
  if(others)
    list(JOIN others ":" others)
    gtest_discover_tests(${exe} ${common} TEST_FILTER "-${others}" PROPERTIES LABELS ${label})
  else()
    gtest_discover_tests(${exe} ${common} PROPERTIES LABELS ${label})
  endif()
  # After the discovery's own include, so that its tests exist: the long
  # ones get a COST and start first.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/tests/TestCosts.cmake)
endfunction()

# korvex_remote_rerun(<label> SUITES <suite>...)
# Runs the named suites of the folder's test program a second time with its
# fixtures' sessions remote, on a database server the program starts (tests
# remote.<suite>, label engine-remote). One test per suite: each program run
# forks a server, which would otherwise be paid for every test. The time
# bound is ten times a suite's run on a loaded machine under the sanitizers.
# tests/REMOTE.md says why the other suites stay out.
function(korvex_remote_rerun label)
  cmake_parse_arguments(ARG "" "" "SUITES" ${ARGN})
  set(exe ${label}_tests)
  target_link_libraries(${exe} PRIVATE korvex_test_remote)
  foreach(suite IN LISTS ARG_SUITES)
    add_test(NAME remote.${suite} COMMAND ${exe} --gtest_filter=${suite}.*)
    set_tests_properties(remote.${suite} PROPERTIES LABELS engine-remote ENVIRONMENT KORVEX_ENGINE_REMOTE=1
                         TIMEOUT 1200)
  endforeach()
endfunction()

# korvex_fuzz_target(<name> <source> DEPS <targets>...)
# Every fuzz target builds twice: as a replay program that runs its seed corpus
# in the normal test run, and, with KORVEX_FUZZ (clang only, checked at the
# top), as a libFuzzer binary over libraries instrumented for coverage.
function(korvex_fuzz_target name source)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  add_executable(fuzz_${name}_replay ${source} ${PROJECT_SOURCE_DIR}/tools/fuzz/ReplayMain.cpp)
  target_link_libraries(fuzz_${name}_replay PRIVATE ${ARG_DEPS})
  if(KORVEX_TESTS)
    if(NOT ARG_LABEL)
      set(ARG_LABEL fuzz)
    endif()
    add_test(NAME fuzz_${name}_seeds
             COMMAND fuzz_${name}_replay ${PROJECT_SOURCE_DIR}/tools/fuzz/seeds/${name})
    set_tests_properties(fuzz_${name}_seeds PROPERTIES LABELS "${ARG_LABEL};fuzz")
  endif()
  if(KORVEX_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  endif()
endfunction()
