# The same commit gives the same program, wherever it is checked out and
# whenever it is built (docs/release.md): nothing of the build's folders,
# dates or times goes into what the compilers, the archiver and the linker
# write. scripts/release sets SOURCE_DATE_EPOCH to the commit's time for
# whatever still asks for the date.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # __FILE__ (the log's and the assertions' source locations) and debug
  # information name the sources relative to the checkout, the build's own
  # generated files relative to the build folder. The build folder may lie
  # in the checkout: GCC takes the last matching map, so it comes second.
  add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
                      "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/")
  # __DATE__, __TIME__ and __TIMESTAMP__ would differ between two builds:
  # with -Werror they stop the build.
  add_compile_options(-Wdate-time)
endif()

# Static libraries without the members' times, owners and modes (GNU ar's
# "D"), indexed the same way.
if(CMAKE_AR MATCHES "(^|[-/])ar$|gcc-ar")
  foreach(_language C CXX)
    set(CMAKE_${_language}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${_language}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${_language}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
  endforeach()
endif()

if(MINGW)
  # No link time in the PE file header (nor in the debug and resource
  # directories, which take the same time stamp).
  add_link_options(-Wl,--no-insert-timestamp)
endif()
