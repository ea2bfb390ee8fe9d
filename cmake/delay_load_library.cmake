# Builds a delay-load import library for one system DLL from the MinGW
# toolchain's ordinary one, with the same names, so that it can stand in for
# it under its name (cmake/NimbrelWindowsDlls.cmake). Run as
#   cmake -DNM=... -DDLLTOOL=... -DDLL=<name> -DIMPORT_LIBRARY=<lib<name>.a>
#         -DOUTPUT=<delay library> -P delay_load_library.cmake
cmake_minimum_required(VERSION 3.25)
foreach(_variable NM DLLTOOL DLL IMPORT_LIBRARY OUTPUT)
  if(NOT DEFINED ${_variable})
    message(FATAL_ERROR "delay_load_library.cmake needs -D${_variable}=...")
  endif()
endforeach()

execute_process(COMMAND ${NM} --defined-only ${IMPORT_LIBRARY}
                OUTPUT_VARIABLE _symbols RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${IMPORT_LIBRARY}")
endif()

# A function has a thunk ("T name") beside its import slot ("I __imp_name");
# data has the slot only. Data cannot be delay-loaded (it is read through
# the slot before anything could load the DLL), so it is left out: a use of
# it fails the link instead of reading a slot that nothing fills.
string(REGEX MATCHALL "[0-9a-fA-F]+ T [^\n]+" _thunks "${_symbols}")
string(REGEX MATCHALL "[0-9a-fA-F]+ I __imp_[^\n]+" _slots "${_symbols}")
set(_functions)
foreach(_thunk IN LISTS _thunks)
  string(REGEX REPLACE "^[0-9a-fA-F]+ T " "" _name "${_thunk}")
  list(APPEND _functions "${_name}")
endforeach()
set(_exports)
foreach(_slot IN LISTS _slots)
  string(REGEX REPLACE "^[0-9a-fA-F]+ I __imp_" "" _name "${_slot}")
  if(_name IN_LIST _functions)
    list(APPEND _exports "${_name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _exports)
list(SORT _exports)
list(LENGTH _exports _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "${IMPORT_LIBRARY} imports no function of ${DLL}.dll")
endif()

get_filename_component(_folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_folder}")
set(_def "${_folder}/${DLL}.def")
list(JOIN _exports "\n  " _lines)
file(WRITE "${_def}" "LIBRARY ${DLL}.dll\nEXPORTS\n  ${_lines}\n")
# Run in the library's folder: dlltool names the library's symbols after the
# path it is given, which should not carry the build folder's.
get_filename_component(_library_name "${OUTPUT}" NAME)
execute_process(COMMAND ${DLLTOOL} --input-def ${DLL}.def --dllname ${DLL}.dll
                        --output-delaylib ${_library_name}
                WORKING_DIRECTORY "${_folder}" RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not make the delay-load library of ${DLL}.dll")
endif()
