# nimbrel_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [WINDOW])
#
# One GoogleTest executable per behaviour area. Every test case becomes its
# own CTest test. Labels: "unit" (default) runs in the sanitizer build too;
# "integration" needs processes, servers or a display and runs in the normal
# build only. WINDOW: the Windows build's test opens windows (see
# nimbrel_add_wine_test).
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
  cmake_parse_arguments(ARG "WINDOW" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    if(ARG_WINDOW)
      nimbrel_add_wine_test(${name} WINDOW LABELS ${ARG_LABELS})
    else()
      nimbrel_add_wine_test(${name} LABELS ${ARG_LABELS})
    endif()
    return()
  endif()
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

# nimbrel_add_area_subdirectories(<dir> [EXCEPT <areas...>])
#
# Adds every direct subfolder of <dir> that has a CMakeLists.txt, so that each
# area of a module builds as its own library; the areas named after EXCEPT
# are left out.
function(nimbrel_add_area_subdirectories dir)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  file(GLOB _lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt")
  list(SORT _lists)
  foreach(_list IN LISTS _lists)
    get_filename_component(_folder "${_list}" DIRECTORY)
    get_filename_component(_area "${_folder}" NAME)
    if(NOT _area IN_LIST ARG_EXCEPT)
      add_subdirectory("${_folder}")
    endif()
  endforeach()
endfunction()

# nimbrel_add_wine_test(<target> [LABELS <labels...>] [ARGS <arguments...>] [WINDOW])
#
# nimbrel_program_path(<variable> <target>)
#
# The path of <target>'s file as a test program sees it, for a compile
# definition: under Wine the build machine's folders are on drive Z:.
function(nimbrel_program_path variable target)
  if(CMAKE_CROSSCOMPILING)
    set(${variable} "Z:$<TARGET_FILE:${target}>" PARENT_SCOPE)
  else()
    set(${variable} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  endif()
endfunction()

# For the Windows test programs: each goes to the folder they share (helper
# programs are found next to it) and runs whole, as one CTest test. In the
# MinGW cross build it runs under Wine in the build's own prefix
# (windows/tests/wine); on Windows it runs as it is. WINDOW: the program
# opens windows, so under Wine it needs a display: it runs under Xvfb in the
# window tests' prefix (installer/tests/wine/gui.sh).
function(nimbrel_add_wine_test target)
  cmake_parse_arguments(ARG "WINDOW" "" "LABELS;ARGS" ${ARGN})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wine-bin)
  if(CMAKE_CROSSCOMPILING AND ARG_WINDOW)
    add_test(NAME ${target}
      COMMAND ${PROJECT_SOURCE_DIR}/installer/tests/wine/gui.sh $<TARGET_FILE:${target}> ${ARG_ARGS})
    set_tests_properties(${target} PROPERTIES
      ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-gui;WINEDEBUG=-all;NO_COLOR=1"
      LABELS "wine;${ARG_LABELS}" TIMEOUT 300 RUN_SERIAL ON)
  elseif(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target}
      COMMAND ${PROJECT_SOURCE_DIR}/windows/tests/wine/wine.sh run $<TARGET_FILE:${target}>
              ${ARG_ARGS})
    set_tests_properties(${target} PROPERTIES
      FIXTURES_REQUIRED wine
      ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;NO_COLOR=1"
      LABELS "wine;${ARG_LABELS}" TIMEOUT 300 RUN_SERIAL ON)
  else()
    add_test(NAME ${target} COMMAND $<TARGET_FILE:${target}> ${ARG_ARGS})
    set_tests_properties(${target} PROPERTIES
      ENVIRONMENT "NO_COLOR=1" LABELS "windows;${ARG_LABELS}" TIMEOUT 300 RUN_SERIAL ON)
  endif()
endfunction()
