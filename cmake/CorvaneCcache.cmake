# A compiler cache, used when ccache is installed (scripts/setup installs it) and
# CORVANE_CCACHE is on. Paths under the checkout are hashed relative to it, and the working
# directory is left out of the hash, so a fresh clone in another folder (as CI makes) reuses what
# an earlier build compiled. A define that holds an absolute path still keys its objects apart.
# What follows from the rewriting: the compiler is handed paths relative to the build directory,
# so __FILE__, std::source_location and the debug information name sources as
# ../../base/json.cpp, which resolve from the top of the build tree (tests run there). A build
# whose debug information must name absolute paths is configured with -DCORVANE_CCACHE=OFF.
option(CORVANE_CCACHE "Compile through ccache when it is installed" ON)
if(CORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CORVANE_CCACHE_PROGRAM ccache)
  if(CORVANE_CCACHE_PROGRAM)
    if(NOT CORVANE_CCACHE_BASEDIR)
      set(CORVANE_CCACHE_BASEDIR "${CMAKE_SOURCE_DIR}")
    endif()
    set(corvane_launcher ${CMAKE_COMMAND} -E env
        "CCACHE_BASEDIR=${CORVANE_CCACHE_BASEDIR}" CCACHE_NOHASHDIR=1 ${CORVANE_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${corvane_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${corvane_launcher})
    message(STATUS "Compiling through ccache (${CORVANE_CCACHE_PROGRAM})")
  endif()
endif()
