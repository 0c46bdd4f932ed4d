# Helpers shared by every folder. Sources are globbed so that a new unit needs
# no edit of the folder's CMakeLists.txt.

# Unity batches: most of a unit's compile time goes to the standard, Qt and
# GoogleTest headers it includes, so each folder's sources are compiled a few
# at a time, each batch one unit that includes them (in name order, about
# KORVEX_UNITY_BYTES of source a batch). The batch files name the sources by
# their path in the tree, not by an absolute one, so that the compiler cache
# serves a clone in another folder. Names of two files of one batch share a
# scope: a name that clashes (a helper of the same name in two anonymous
# namespaces, a file-level `using`, a macro) is renamed, never worked around by
# taking a file out of its batch. The error names the batch file and both
# sources; -DKORVEX_UNITY=OFF compiles every file alone, which also shows a file
# that builds only through an include of the file before it.
option(KORVEX_UNITY "Compile each folder's sources in batches" ON)
set(KORVEX_UNITY_BYTES 60000 CACHE STRING "Source bytes per unity batch")

# korvex_sources(<target> <sources>...)
# Adds the sources to the target, in unity batches when KORVEX_UNITY is on. A
# source whose SKIP_UNITY_BUILD_INCLUSION property is set (before the call) is
# compiled alone: only for system headers that cannot share a unit, never for
# a clash of our own names. A source's KORVEX_DEFINE property (NAME=VALUE) is
# a macro defined for that source alone, in a batch or not.
function(korvex_sources target)
  set(batched "")
  set(alone "")
  foreach(src IN LISTS ARGN)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(KORVEX_UNITY AND src MATCHES "\\.cpp$" AND NOT skip)
      list(APPEND batched ${src})
    else()
      list(APPEND alone ${src})
    endif()
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.unity)
  foreach(src IN LISTS alone)
    get_source_file_property(define ${src} KORVEX_DEFINE)
    if(define)
      # Through a unit of its own, so that the macro is this target's alone.
      get_filename_component(stem ${src} NAME_WE)
      _korvex_unit_lines(lines ${src})
      file(CONFIGURE OUTPUT ${dir}/${stem}.cpp CONTENT "${lines}")
      target_sources(${target} PRIVATE ${dir}/${stem}.cpp)
    else()
      target_sources(${target} PRIVATE ${src})
    endif()
  endforeach()
  if(NOT batched)
    return()
  endif()
  list(SORT batched)
  set(batch 0)
  set(bytes 0)
  set(content "")
  set(batches "")
  foreach(src IN LISTS batched)
    file(SIZE ${src} size)
    math(EXPR after "${bytes} + ${size}")
    if(bytes GREATER 0 AND after GREATER KORVEX_UNITY_BYTES)
      file(CONFIGURE OUTPUT ${dir}/batch${batch}.cpp CONTENT "${content}")
      list(APPEND batches ${dir}/batch${batch}.cpp)
      math(EXPR batch "${batch} + 1")
      set(after ${size})
      set(content "")
    endif()
    set(bytes ${after})
    _korvex_unit_lines(lines ${src})
    string(APPEND content "${lines}")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/batch${batch}.cpp CONTENT "${content}")
  list(APPEND batches ${dir}/batch${batch}.cpp)
  target_sources(${target} PRIVATE ${batches})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes an included source for a header and warns of a class whose
    # member's type is in the anonymous namespace, which is sound in a source.
    set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()

# The lines of a generated unit that compile `src`: its include by its path
# in the tree, inside its KORVEX_DEFINE macro when it has one.
function(_korvex_unit_lines out src)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
  get_source_file_property(define ${src} KORVEX_DEFINE)
  if(define)
    string(REGEX MATCH "^[^=]*" macro "${define}")
    string(REGEX REPLACE "^[^=]*=" "" value "${define}")
    set(${out} "#define ${macro} ${value}\n#include \"${rel}\"\n#undef ${macro}\n" PARENT_SCOPE)
  else()
    set(${out} "#include \"${rel}\"\n" PARENT_SCOPE)
  endif()
endfunction()

# korvex_library(<name> [DEPS <targets>...])
# One library per folder, built from every .cpp/.c in that folder. In the
# sanitizer trees the libraries are compiled with KORVEX_LIBRARY_OPTIMISATION
# (-O1): the code under test runs several times faster under the sanitizers,
# for a tenth more compile time, while the tests themselves, whose compile
# -O1 would double, stay at -O0.
function(korvex_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    # The headers are listed for AUTOMOC, which reads only listed files once
    # the sources are compiled in batches.
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${name} STATIC ${headers})
    korvex_sources(${name} ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(KORVEX_LIBRARY_OPTIMISATION)
      target_compile_options(${name} PRIVATE ${KORVEX_LIBRARY_OPTIMISATION})
    endif()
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
  if(KORVEX_TSAN)
    # The ThreadSanitizer tree runs the Threaded* suites alone: its program
    # is built from the files that hold them and the folder's support (the
    # target stays, for the folders' CMakeLists.txt that name it).
    set(threaded "")
    foreach(src IN LISTS sources)
      if(src MATCHES "_support\\.cpp$")
        list(APPEND threaded ${src})
      else()
        file(STRINGS ${src} suites REGEX "^[ ]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ ]*Threaded")
        if(suites)
          list(APPEND threaded ${src})
        endif()
      endif()
    endforeach()
    set(sources ${threaded})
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
  add_executable(${exe} ${paths})
  korvex_sources(${exe} ${sources})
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

# korvex_fuzz_target(<name> <sources> [LABEL <label>] [PROGRAM <replay>] DEPS <targets>...)
# Every fuzz target builds twice: its seeds replay in the normal test run, and,
# with KORVEX_FUZZ (clang only, checked at the top), it is a libFuzzer binary
# over libraries instrumented for coverage. The replays share a program,
# fuzz_replay unless PROGRAM names another (korvex_fuzz_replay() below), which
# holds each of its targets under a name of its own: the first source's
# LLVMFuzzerTestOneInput is compiled as korvex_fuzz_<name> there. One program
# links once, where one per target linked the engine forty times.
function(korvex_fuzz_target name source)
  cmake_parse_arguments(ARG "" "LABEL;PROGRAM" "DEPS" ${ARGN})
  if(NOT ARG_PROGRAM)
    set(ARG_PROGRAM fuzz_replay)
  endif()
  list(GET source 0 entry)
  set_source_files_properties(${entry} PROPERTIES KORVEX_DEFINE "LLVMFuzzerTestOneInput=korvex_fuzz_${name}")
  set_property(DIRECTORY APPEND PROPERTY KORVEX_FUZZ_PROGRAMS ${ARG_PROGRAM})
  set_property(DIRECTORY APPEND PROPERTY KORVEX_FUZZ_NAMES_${ARG_PROGRAM} ${name})
  set_property(DIRECTORY APPEND PROPERTY KORVEX_FUZZ_SOURCES_${ARG_PROGRAM} ${source})
  set_property(DIRECTORY APPEND PROPERTY KORVEX_FUZZ_DEPS_${ARG_PROGRAM} ${ARG_DEPS})
  if(KORVEX_TESTS)
    if(NOT ARG_LABEL)
      set(ARG_LABEL fuzz)
    endif()
    add_test(NAME fuzz_${name}_seeds
             COMMAND ${ARG_PROGRAM} ${name} ${PROJECT_SOURCE_DIR}/tools/fuzz/seeds/${name})
    set_tests_properties(fuzz_${name}_seeds PROPERTIES LABELS "${ARG_LABEL};fuzz")
  endif()
  if(KORVEX_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  endif()
endfunction()

# korvex_fuzz_replay()
# After the folder's korvex_fuzz_target calls: the replay programs of them,
# `<program> <name> <seed folder or file>...`.
function(korvex_fuzz_replay)
  get_property(programs DIRECTORY PROPERTY KORVEX_FUZZ_PROGRAMS)
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    get_property(names DIRECTORY PROPERTY KORVEX_FUZZ_NAMES_${program})
    get_property(sources DIRECTORY PROPERTY KORVEX_FUZZ_SOURCES_${program})
    get_property(deps DIRECTORY PROPERTY KORVEX_FUZZ_DEPS_${program})
    list(REMOVE_DUPLICATES sources)
    list(REMOVE_DUPLICATES deps)
    set(declarations "")
    set(entries "")
    foreach(name IN LISTS names)
      string(APPEND declarations "extern \"C\" int korvex_fuzz_${name}(const uint8_t* data, size_t size);\n")
      string(APPEND entries "    {\"${name}\", korvex_fuzz_${name}},\n")
    endforeach()
    set(table ${CMAKE_CURRENT_BINARY_DIR}/${program}_targets.cpp)
    file(CONFIGURE OUTPUT ${table} CONTENT "// The fuzz targets ${program} runs (generated).
#include \"tools/fuzz/ReplayTargets.h\"

${declarations}
const korvexfuzz::ReplayTarget korvexfuzz::kReplayTargets[] = {
${entries}    {nullptr, nullptr},
};
")
    add_executable(${program} ${PROJECT_SOURCE_DIR}/tools/fuzz/ReplayMain.cpp ${table})
    korvex_sources(${program} ${sources})
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${program} PRIVATE ${deps})
  endforeach()
endfunction()
