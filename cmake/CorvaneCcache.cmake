# A compiler cache, used when ccache is installed (scripts/setup installs it) and
# CORVANE_CCACHE is on. Paths under the checkout are hashed relative to it, so a fresh clone in
# another folder (as CI makes) reuses what an earlier build compiled. A define that holds an
# absolute path still keys its objects apart.
# What follows from the rewriting: the compiler is handed paths relative to the build directory,
# and the build and source directories are mapped in its output (the debug information's compile
# directory, __FILE__) to the build tree's top "." and to the checkout's place from there
# ("../.."). A cached object is then the same in any checkout and names no other checkout: its
# paths resolve from the top of the build tree of the checkout that uses it, and the cache hashes
# the working directory as the map gives it ("."), so a fresh clone still hits. The cache hashes
# no map's target, though: a source that must name its checkout absolutely is compiled without
# it (tests/CMakeLists.txt). A build whose debug information must name absolute paths
# throughout is configured with -DCORVANE_CCACHE=OFF.
option(CORVANE_CCACHE "Compile through ccache when it is installed" ON)
if(CORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CORVANE_CCACHE_PROGRAM ccache)
  if(CORVANE_CCACHE_PROGRAM)
    if(NOT CORVANE_CCACHE_BASEDIR)
      set(CORVANE_CCACHE_BASEDIR "${CMAKE_SOURCE_DIR}")
    endif()
    # With precompiled headers (CorvanePch.cmake) the cache must look past what it takes for a
    # sign of a build it cannot key: a header that defines macros (pch_defines), the time macros
    # a precompiled header might hold (time_macros; no source of the tree uses them), and headers
    # newer than the compile that reads them (include_file_mtime, include_file_ctime: each
    # target's .gch is made just before its sources compile). It then hashes the .gch itself, so
    # an object is reused only with the same precompiled header.
    set(corvane_ccache_env "CCACHE_BASEDIR=${CORVANE_CCACHE_BASEDIR}")
    if(CORVANE_PCH)
      list(APPEND corvane_ccache_env
           "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime")
    endif()
    set(corvane_launcher ${CMAKE_COMMAND} -E env ${corvane_ccache_env} ${CORVANE_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${corvane_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${corvane_launcher})
    # The build directory's map comes last: it lies inside the checkout, and the last map that
    # matches is the one the compiler applies.
    file(RELATIVE_PATH corvane_source_from_build "${CMAKE_BINARY_DIR}" "${CORVANE_CCACHE_BASEDIR}")
    string(REGEX REPLACE "/$" "" corvane_source_from_build "${corvane_source_from_build}")
    if(corvane_source_from_build STREQUAL "")
      set(corvane_source_from_build ".")
    endif()
    add_compile_options("-ffile-prefix-map=${CORVANE_CCACHE_BASEDIR}=${corvane_source_from_build}"
                        "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
    message(STATUS "Compiling through ccache (${CORVANE_CCACHE_PROGRAM})")
  endif()
endif()
