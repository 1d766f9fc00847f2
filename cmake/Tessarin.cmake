# Helpers shared by the folders' libraries and tests.

set(TESSARIN_WARNINGS -Wall -Wextra)

# The sub-folders that are layers of their own (scripts/check-layers.sh): each has a library of its
# own, and the library of the folder that holds it leaves its files out.
set(TESSARIN_SUBFOLDER_LAYERS modules/base logging/files userlib/app)

# tessarin_library(<target> <folder> <dependencies...>): a static library of every .cpp under <folder>
# but those of its sub-folder layers.
function(tessarin_library target folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${folder}/*.cpp")
  foreach(layer IN LISTS TESSARIN_SUBFOLDER_LAYERS)
    string(FIND "${layer}" "${folder}/" at)
    if(at EQUAL 0)
      list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${layer}/")
    endif()
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_compile_options(${target} PRIVATE ${TESSARIN_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARGN})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()

# tessarin_test(<folder> <dependencies...>): one test executable of every .cpp under tests/<folder>.
function(tessarin_test folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp")
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name "test_${folder}")
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${TESSARIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} tessarin_test_hooks GTest::gmock GTest::gtest_main)
  # Tests that start programs give them names of their own and end them by process id, so every test
  # may run beside any other (and beside another checkout's suite).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  tessarin_whole_run(${name})
endfunction()

# tessarin_whole_run(<test program>): the test program once more as one test, all its tests in one
# process, shuffled and repeated (two orders of a fixed seed, so that a failure comes again): a test
# that leans on what an earlier one left, or leaves the process changed for a later one, fails here.
# Labelled "whole" (`ctest -LE whole` leaves these out).
function(tessarin_whole_run target)
  add_test(NAME Whole.${target} COMMAND ${target} --gtest_shuffle --gtest_repeat=2 --gtest_random_seed=1)
  set_tests_properties(Whole.${target} PROPERTIES TIMEOUT 1200 LABELS whole)
endfunction()

# The folder of the tests' variants of the programs (tessarin_hooked_variant), under their shipped
# file names.
set(TESSARIN_HOOKED_DIR "${CMAKE_BINARY_DIR}/hooked")

# tessarin_hooked_variant(<variant> <shipped>): in a build with the tests, the program or shared library
# <shipped> once more as <variant>, with the test hooks (tessarin_test_hooks) linked in, under the same
# file name in TESSARIN_HOOKED_DIR, for the tests that start it. Called in <shipped>'s own folder, right
# after it is defined. <shipped> itself never carries a hook.
function(tessarin_hooked_variant variant shipped)
  if(NOT TESSARIN_TESTS)
    return()
  endif()
  get_target_property(type ${shipped} TYPE)
  get_target_property(sources ${shipped} SOURCES)
  if(type STREQUAL "EXECUTABLE")
    add_executable(${variant} ${sources})
  else()
    add_library(${variant} SHARED ${sources})
  endif()
  foreach(property OUTPUT_NAME SUFFIX PREFIX COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_LIBRARIES
      LINK_OPTIONS CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN LINK_DEPENDS ${ARGN})
    get_target_property(value ${shipped} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${variant} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  set_target_properties(${variant} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TESSARIN_HOOKED_DIR}"
    LIBRARY_OUTPUT_DIRECTORY "${TESSARIN_HOOKED_DIR}")
  target_link_libraries(${variant} PRIVATE tessarin_test_hooks)
  get_target_property(dependencies ${shipped} MANUALLY_ADDED_DEPENDENCIES)
  if(dependencies)
    add_dependencies(${variant} ${dependencies})
  endif()
endfunction()

# tessarin_mark_versions(): writes the version marker (platform/VersionMarker.h) of this build,
# TESSARIN_VERSION_MARKER, into every program and shared library defined so far, in this folder and
# below. Called once, at the end of the top-level CMakeLists.txt.
function(tessarin_mark_versions)
  set(marker "${CMAKE_BINARY_DIR}/generated/version_marker.cpp")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/VersionMarker.cpp.in" "${marker}" @ONLY)
  set(folders "${CMAKE_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
        target_sources(${target} PRIVATE "${marker}")
      endif()
    endforeach()
  endwhile()
endfunction()
