# Run after a test binary is built (see SuiteTests.cmake): writes CTEST_FILE
# with one ctest test per GoogleTest suite of TEST_EXECUTABLE.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}${listing_errors}")
endif()

# Suite lines start in the first column ("Suite." or "Printer/Suite.  #
# TypeParam = ..."); their tests follow indented. Disabled suites and tests
# do not run under a suite's filter, so they are not counted.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
    endif()
  elseif(suite AND line MATCHES "^  ([A-Za-z0-9_/]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      if(NOT DEFINED count_${suite})
        list(APPEND suites "${suite}")
        set(count_${suite} 0)
      endif()
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

set(lock_property "")
if(TEST_RESOURCE_LOCK)
  set(lock_property " RESOURCE_LOCK [==[${TEST_RESOURCE_LOCK}]==]")
endif()
# A suite may take as long as its tests each may: a minute a test, and at
# least the ten minutes a single test had when each ran alone.
set(content "")
foreach(suite IN LISTS suites)
  math(EXPR timeout "${count_${suite}} * 60")
  if(timeout LESS 600)
    set(timeout 600)
  endif()
  string(APPEND content
    "add_test([==[${suite}]==] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES"
    " WORKING_DIRECTORY \"${TEST_WORKING_DIR}\""
    " LABELS [==[${TEST_LABEL}]==]"
    " TIMEOUT ${timeout}"
    "${lock_property}"
    # Skipped only when every test of the suite skipped itself: nothing
    # passed, and the summary ends with the skipped list (no failed list).
    " SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:(\n\\[  SKIPPED \\] [^\n]*)*\n*$]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
