# Which DLLs the Windows program may load, and how, in one place.
#
# The program runs elevated, usually started from a folder its user's own
# unelevated processes can write (Downloads). For a DLL imported by name
# Windows looks in the program's folder first, unless the DLL is a KnownDLL
# (mapped from the system folder whatever the search order says) or bound by
# the manifest to the side-by-side store. A planted file of any other name
# would run its DllMain as administrator before main. So the program imports
# only the first two lists below, and every other system DLL it uses is
# delay-loaded: loaded at its first call, after main has restricted the
# search to the system folder (SetDefaultDllDirectories).
#
# installer/tests/wine reads all three lists: the imports test refuses any
# other static import, and the planted-DLL test puts a DLL of each delay-loaded
# name beside the program.

# The KnownDLLs that 64-bit Windows 10 and 11 both have
# (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs, less the
# WOW64 ones), as import library names. ntdll.dll is not listed there, but the
# system maps it into every process before anything else.
set(NIMBREL_KNOWN_DLLS
    advapi32 clbcatq combase comdlg32 coml2 gdi32 gdiplus imagehlp imm32 kernel32 msctf
    msvcrt normaliz nsi ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32
    shlwapi user32 wldap32 ws2_32)

# Not a KnownDLL: the program's manifest selects version 6 of the common
# controls, which the system then loads from the side-by-side store.
set(NIMBREL_SIDE_BY_SIDE_DLLS comctl32)

# Every other system DLL the program or its libraries (libcurl, OpenSSL,
# libzip, the fatal-error handler, the window) link. A DLL that is missing
# here is imported statically and the imports test names it; adding it here
# is all it takes. A DLL whose data (not functions) is used cannot be
# delay-loaded: the link then fails on its __imp_ symbol.
#
# shell32 is a KnownDLL, safe to import either way: it is here because the
# window needs it only to open the browser, and loading it (with what it
# imports) before main costs start-up time.
set(NIMBREL_DELAY_LOADED_DLLS
    bcrypt crypt32 dbghelp iphlpapi secur32 winhttp shell32)

# nimbrel_load_system_dlls_late(<target>)
#
# Links <target> with the delay-loaded DLLs of NIMBREL_DELAY_LOADED_DLLS in
# place of their ordinary import libraries, wherever its libraries name
# them. With MinGW each stands in under the ordinary library's own name
# (lib<name>.a) in a folder searched first, built by dlltool from the
# toolchain's library: GNU ld has no --delayload. The delay-load helper
# (__delayLoadHelper2) is MinGW-w64's, in libmingwex.
function(nimbrel_load_system_dlls_late target)
  if(MSVC)
    foreach(_dll IN LISTS NIMBREL_DELAY_LOADED_DLLS)
      target_link_options(${target} PRIVATE "/DELAYLOAD:${_dll}.dll")
    endforeach()
    target_link_libraries(${target} PRIVATE delayimp)
    return()
  endif()
  if(NOT MINGW)
    message(FATAL_ERROR "nimbrel_load_system_dlls_late: MinGW or MSVC only")
  endif()
  if(NOT TARGET nimbrel_delay_load_libraries)
    _nimbrel_add_delay_load_libraries()
  endif()
  get_target_property(_folder nimbrel_delay_load_libraries NIMBREL_FOLDER)
  get_target_property(_libraries nimbrel_delay_load_libraries NIMBREL_LIBRARIES)
  add_dependencies(${target} nimbrel_delay_load_libraries)
  target_link_directories(${target} BEFORE PRIVATE ${_folder})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_libraries})
endfunction()

function(_nimbrel_add_delay_load_libraries)
  find_program(NIMBREL_MINGW_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
  set(_folder ${CMAKE_BINARY_DIR}/delay-load)
  set(_libraries)
  foreach(_dll IN LISTS NIMBREL_DELAY_LOADED_DLLS)
    # The import library the linker would take for -l<name>.
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=lib${_dll}.a
                    OUTPUT_VARIABLE _import_library OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_import_library}" OR NOT EXISTS "${_import_library}")
      message(FATAL_ERROR "no import library lib${_dll}.a in the MinGW toolchain for ${_dll}.dll")
    endif()
    set(_library ${_folder}/lib${_dll}.a)
    add_custom_command(OUTPUT ${_library}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${NIMBREL_MINGW_DLLTOOL} -DDLL=${_dll}
              -DIMPORT_LIBRARY=${_import_library} -DOUTPUT=${_library}
              -P ${PROJECT_SOURCE_DIR}/cmake/delay_load_library.cmake
      DEPENDS ${_import_library} ${PROJECT_SOURCE_DIR}/cmake/delay_load_library.cmake
      COMMENT "Delay-load import library for ${_dll}.dll"
      VERBATIM)
    list(APPEND _libraries ${_library})
  endforeach()
  add_custom_target(nimbrel_delay_load_libraries DEPENDS ${_libraries})
  set_target_properties(nimbrel_delay_load_libraries PROPERTIES
    NIMBREL_FOLDER ${_folder} NIMBREL_LIBRARIES "${_libraries}")
endfunction()
