# vr_suite_tests(<target> LABEL <label> [RESOURCE_LOCK <name>])
# Registers a GoogleTest binary with ctest as one test per suite, named after
# the suite and running `--gtest_filter=<suite>.*`. A process per test would
# pay the embedded database engine's start-up for every test, which costs more
# than most tests themselves; a suite shares one process instead. The suites
# are listed after each build of the binary (--gtest_list_tests) into a file
# that ctest includes.
set(VR_SUITE_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ListSuites.cmake)

function(vr_suite_tests target)
  cmake_parse_arguments(ARG "" "LABEL;RESOURCE_LOCK" "" ${ARGN})
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "TEST_LABEL=${ARG_LABEL}"
            -D "TEST_RESOURCE_LOCK=${ARG_RESOURCE_LOCK}"
            -D "CTEST_FILE=${tests_file}"
            -P "${VR_SUITE_LIST_SCRIPT}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
