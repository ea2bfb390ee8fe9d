# System DLLs the program needs only after its window is up (the call stack
# of a fatal error, opening the browser): imported as Nimbrel::delayed_<dll>,
# they are loaded when first called instead of before main, which under Wine
# is a few milliseconds of start-up each (with the DLLs they import).
#
# nimbrel_delay_loaded(<dll>): MinGW links a delay-import library made from
# the toolchain's import library; other toolchains the plain library.
function(nimbrel_delay_loaded dll)
  set(_target Nimbrel::delayed_${dll})
  add_library(${_target} INTERFACE IMPORTED GLOBAL)
  if(NOT MINGW)
    set_target_properties(${_target} PROPERTIES INTERFACE_LINK_LIBRARIES ${dll})
    if(MSVC)
      set_target_properties(${_target} PROPERTIES
        INTERFACE_LINK_LIBRARIES "${dll};delayimp" INTERFACE_LINK_OPTIONS "/DELAYLOAD:${dll}.dll")
    endif()
    return()
  endif()
  find_library(_import_${dll} NAMES lib${dll}.a REQUIRED NO_CACHE)
  find_program(NIMBREL_MINGW_NM NAMES ${CMAKE_NM} x86_64-w64-mingw32-nm REQUIRED)
  find_program(NIMBREL_MINGW_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool REQUIRED)
  # Every function the import library names, as a module definition.
  execute_process(COMMAND ${NIMBREL_MINGW_NM} -g ${_import_${dll}}
                  OUTPUT_VARIABLE _symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@]+" _imports "${_symbols}")
  list(TRANSFORM _imports REPLACE " I __imp_" "")
  list(REMOVE_DUPLICATES _imports)
  list(JOIN _imports "\n" _exports)
  set(_def ${CMAKE_BINARY_DIR}/delay-load/${dll}.def)
  set(_lib ${CMAKE_BINARY_DIR}/delay-load/lib${dll}_delayed.a)
  file(WRITE ${_def} "LIBRARY ${dll}.dll\nEXPORTS\n${_exports}\n")
  execute_process(COMMAND ${NIMBREL_MINGW_DLLTOOL} --input-def ${_def} --dllname ${dll}.dll
                          --output-delaylib ${_lib}
                  COMMAND_ERROR_IS_FATAL ANY)
  # The helper that loads the DLL at the first call comes with the toolchain.
  set_target_properties(${_target} PROPERTIES INTERFACE_LINK_LIBRARIES "${_lib};delayimp")
endfunction()

if(WIN32)
  nimbrel_delay_loaded(dbghelp)
  nimbrel_delay_loaded(shell32)
endif()
