# Precompiled headers: the third-party and standard headers that most of the tree's sources
# include, and that cost those sources most of their compile time, are parsed once for each
# target instead of once for each source. Only headers from outside the tree are precompiled, so a
# change to one of ours never rebuilds a header, and the generated header names no checkout
# (a compiler cache serves a fresh clone, see CorvaneCcache.cmake).
# What follows from the forced include: a source that forgets one of these headers still compiles
# here; a build configured with -DCORVANE_PCH=OFF (and clang-tidy, which scripts/check_tidy runs
# without it) shows the omission.
# The release preset turns it off: GCC 12 loses the system-header mark of what it reads from a
# precompiled header, so the optimiser's false alarms inside libstdc++ (-Warray-bounds on
# std::string's operator+ at -O2) become errors there.
option(CORVANE_PCH "Precompile the heaviest headers of each target" ON)

# Most sources of the tree reach these (nine in ten the standard ones, two in three the JSON
# one), and they cost those sources most of their parse.
set(CORVANE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <deque> <exception>
  <filesystem> <functional> <iomanip> <locale> <map> <memory> <mutex> <optional> <set> <sstream>
  <stdexcept> <string> <string_view> <system_error> <thread> <tuple> <unordered_map> <variant>
  <vector>
  <nlohmann/json.hpp>)
# And every test source these.
set(CORVANE_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)
# A target of fewer sources than this compiles faster without a header of its own to precompile.
set(CORVANE_PCH_MIN_SOURCES 3)

# The targets defined in `dir` and below.
function(corvane_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    corvane_targets_below("${subdir}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every compiled target of the tree with CORVANE_PCH_MIN_SOURCES C++ sources or more its
# precompiled headers (the test headers too when it links GoogleTest). Called once, after every
# target is defined.
# A unity build (CORVANE_UNITY_BUILD) takes none: each target is then one or a few translation
# units, which parse those headers once each anyway, and a cold unity build without them costs
# a fifth less CPU than with them.
function(corvane_precompile_headers)
  if(NOT CORVANE_PCH OR CORVANE_UNITY_BUILD)
    return()
  endif()
  corvane_targets_below("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS CORVANE_PCH_MIN_SOURCES)
      continue()
    endif()
    set(headers ${CORVANE_PCH_HEADERS})
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links MATCHES "GTest::")
      list(APPEND headers ${CORVANE_PCH_TEST_HEADERS})
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()
