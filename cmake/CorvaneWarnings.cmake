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

# corvane_add_tests(<name> SOURCES ... LIBS ...) builds one GoogleTest binary and registers its
# tests with CTest. Discovery runs before the tests, not at build time.
function(corvane_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvane_test_support GTest::gmock GTest::gtest_main corvane_warnings)
  set(properties)
  if(ARG_PROPERTIES)
    set(properties PROPERTIES ${ARG_PROPERTIES})
  endif()
  # Tests run in the top of the build tree, where every compile runs: the source paths that the
  # compiler cache leaves relative in the debug information (see CorvaneCcache.cmake) resolve
  # from there, so a test that reads a frame's source line finds it.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR} ${properties})
endfunction()
