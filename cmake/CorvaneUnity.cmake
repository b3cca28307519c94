# Unity builds: with CORVANE_UNITY_BUILD (scripts/test turns it on for CI's dev and release
# builds) each target's sources are compiled in batches of CORVANE_UNITY_BATCH (0: all of a
# target's in one), so the headers and the inline code that they share are parsed and generated
# once a batch instead of once a file: a cold dev build costs a third (on 8 busy cores) to two
# thirds (on 2) of the CPU of one file by file. scripts/check_tidy then checks each batch's unity source once.
# What follows: a name in an anonymous namespace (a helper, a test's fake, a constant) must be
# unique within its target, or a batch fails with a redefinition; a source that cannot share a
# batch sets SKIP_UNITY_BUILD_INCLUSION, and a target whose sources cannot share one sets
# UNITY_BUILD OFF. A source that includes less than it uses may still build after a batch-mate
# that includes it: the file-by-file build of the presets, and scripts/check_tidy FILE, show it.
# A unity source names its files by their absolute paths, so the compiler cache serves it only to
# the checkout that made it (a fresh clone elsewhere compiles it anew).
# Off by default, so that an edit recompiles its file, not its batch.
option(CORVANE_UNITY_BUILD "Compile each target's sources in unity batches" OFF)
set(CORVANE_UNITY_BATCH 0 CACHE STRING "Sources in a unity batch (0: all of a target's)")
if(CORVANE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${CORVANE_UNITY_BATCH})
endif()

# Marks each include of a unity source as meant (clang-tidy's bugprone-suspicious-include would
# take the include of a .cpp for a mistake). Called once, after every target is defined.
function(corvane_unity_sources)
  if(NOT CORVANE_UNITY_BUILD)
    return()
  endif()
  corvane_targets_below("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE
                            "// NOLINTNEXTLINE(bugprone-suspicious-include)")
    endif()
  endforeach()
endfunction()
