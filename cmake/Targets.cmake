# vr_library(<name> [PUBLIC libs...] [PRIVATE libs...])
# One library per src/ folder: every .cpp of the folder and of its detail/
# subfolder. Headers are included from src/ ("host/Log.h").
function(vr_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# vr_tests(<name> LINKS libs... [RESOURCE_LOCK name])
# One GoogleTest binary per library from the *Test.cpp files of the tests
# folder (other .cpp files there are helpers and are compiled in too),
# labelled with the library name (ctest -L <name>), one ctest test per
# suite (see SuiteTests.cmake). RESOURCE_LOCK gives every suite of the
# binary that ctest resource lock, for tests that share a fixed address or
# port and so must not run at the same time.
function(vr_tests name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "LINKS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  if(NOT tests)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LINKS} test_support GTest::gmock)
  # Golden files are found from here, not from __FILE__, which a compiler
  # cache may have made relative to the build folder.
  target_compile_definitions(${name}_tests PRIVATE VR_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  vr_suite_tests(${name}_tests LABEL ${name} RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
endfunction()
