# nimbrel_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
#
# One GoogleTest executable per behaviour area. Every test case becomes its
# own CTest test. Labels: "unit" (default) runs in the sanitizer build too;
# "integration" needs processes, servers or a display and runs in the normal
# build only.
include(CTest)
if(BUILD_TESTING)
  if(CMAKE_CROSSCOMPILING)
    # No GoogleTest package exists for the cross toolchain: build it from the
    # sources Debian ships, with the same toolchain (same GTest:: targets).
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

option(NIMBREL_UNIT_TESTS_ONLY "Build and register the unit tests only" OFF)

function(nimbrel_add_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The sanitizer build runs the unit tests only: the others are still
  # defined (their folders may add to them) but neither built nor registered.
  if(NIMBREL_UNIT_TESTS_ONLY AND NOT "unit" IN_LIST ARG_LABELS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}"
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen;NO_COLOR=1")
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt,
# so that each area of a module builds as its own library.
function(nimbrel_add_area_subdirectories dir)
  file(GLOB _lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt")
  list(SORT _lists)
  foreach(_list IN LISTS _lists)
    get_filename_component(_folder "${_list}" DIRECTORY)
    add_subdirectory("${_folder}")
  endforeach()
endfunction()
