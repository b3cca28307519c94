# Project-wide compile options: warnings for our own targets, sanitizers for everything.
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()

if(CORVANE_SANITIZE)
  # float-cast-overflow is not part of "undefined" in GCC: a double outside the range of the
  # integer it is converted to must stop the test run too.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(CORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# corvane_add_library(<target> <dir>) builds a static library of every .cpp in <dir> and below
# except the *_test.cpp files, and a test binary <target>_tests... of those when there are any.
function(corvane_glob_sources out_sources out_tests)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()

# Every test's time-out, in seconds: well above the slowest test's run on two loaded cores, so
# that a test that hangs (a lock that never ends) fails under its own name instead of holding the
# run until the CI's limit. A binary whose tests need more passes PROPERTIES TIMEOUT <s>.
set(CORVANE_TEST_TIMEOUT 600 CACHE STRING "Time-out of each test, in seconds")

# corvane_add_tests(<name> SOURCES ... LIBS ... [PROPERTIES ...]) builds one GoogleTest binary
# and registers its tests with CTest. Discovery runs before the tests, not at build time.
function(corvane_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvane_test_support GTest::gmock GTest::gtest_main corvane_warnings)
  # The binary's own properties come last, so that its TIMEOUT, if it gives one, wins.
  set(properties PROPERTIES TIMEOUT ${CORVANE_TEST_TIMEOUT} ${ARG_PROPERTIES})
  # Tests run in the top of the build tree, where every compile runs and where the source paths
  # of the debug information (relative, see CorvaneCcache.cmake) resolve; no test depends on it.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR} ${properties})
endfunction()
