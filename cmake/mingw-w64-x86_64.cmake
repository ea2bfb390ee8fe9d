# Cross build for 64-bit Windows with MinGW-w64 (posix threads, which
# GoogleTest needs), linked statically so the programs run under Wine with
# no MinGW runtime beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The libraries of the Windows program, cross-built by scripts/windows-libraries
# into a prefix of their own (it prints the path): given as
# -DNIMBREL_WINDOWS_PREFIX=... or in the environment variable of that name.
# Found there through pkg-config and nowhere else (never the host's .pc files).
if(NOT NIMBREL_WINDOWS_PREFIX AND DEFINED ENV{NIMBREL_WINDOWS_PREFIX})
  set(NIMBREL_WINDOWS_PREFIX "$ENV{NIMBREL_WINDOWS_PREFIX}")
endif()
if(NIMBREL_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${NIMBREL_WINDOWS_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${NIMBREL_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
