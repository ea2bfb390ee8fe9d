# Libraries of the MinGW cross build. Header-only libraries need no build for
# the target, so the host's copy serves; it is reached through a folder of its
# own so that the host's other headers (its C library's among them) never come
# before the cross toolchain's.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})

find_path(NIMBREL_HOST_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(CREATE_LINK ${NIMBREL_HOST_NLOHMANN_DIR}/nlohmann ${_host_headers}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers})

# The compiled libraries come from the prefix scripts/windows-libraries
# builds (NIMBREL_WINDOWS_PREFIX, read by the toolchain file). Without it the
# build holds only what needs no library beyond the system.
set(NIMBREL_WINDOWS_PREFIX "${NIMBREL_WINDOWS_PREFIX}" CACHE PATH
    "Prefix of the MinGW libraries built by scripts/windows-libraries")
if(NOT NIMBREL_WINDOWS_PREFIX)
  message(WARNING "NIMBREL_WINDOWS_PREFIX is not set: the parts that need libcurl, OpenSSL, "
                  "libzip and the other libraries are left out (run scripts/windows-libraries)")
  set(NIMBREL_WINDOWS_LIBRARIES OFF)
  return()
endif()
if(NOT EXISTS "${NIMBREL_WINDOWS_PREFIX}/lib/pkgconfig/libcurl.pc")
  message(FATAL_ERROR "NIMBREL_WINDOWS_PREFIX (${NIMBREL_WINDOWS_PREFIX}) holds no libraries: "
                      "give the path scripts/windows-libraries prints")
endif()
set(NIMBREL_WINDOWS_LIBRARIES ON)

find_package(PkgConfig REQUIRED)

# nimbrel_static_library(<target> <module>): an imported target with what
# `pkg-config --static <module>` gives, since the libraries are static and
# their users link what they depend on (the system's DLLs among them).
function(nimbrel_static_library target module)
  string(MAKE_C_IDENTIFIER "NIMBREL_PC_${module}" _pc)
  # Asked again at every configure: the prefix may have changed since.
  unset(__pkg_config_checked_${_pc} CACHE)
  pkg_check_modules(${_pc} REQUIRED QUIET ${module})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${_pc}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${_pc}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_DIRECTORIES "${${_pc}_STATIC_LIBRARY_DIRS}"
    INTERFACE_LINK_LIBRARIES "${${_pc}_STATIC_LIBRARIES}")
endfunction()

# The names the Linux build's packages give (cmake/NimbrelDependencies.cmake
# and CMake's own Find modules), so the areas' CMake files serve both builds.
nimbrel_static_library(ZLIB::ZLIB zlib)
nimbrel_static_library(OpenSSL::Crypto libcrypto)
nimbrel_static_library(OpenSSL::SSL libssl)
nimbrel_static_library(CURL::libcurl libcurl)
nimbrel_static_library(PkgConfig::LibZip libzip)
nimbrel_static_library(PkgConfig::Pugixml pugixml)
nimbrel_static_library(PkgConfig::Qrcodegen qrcodegencpp)
nimbrel_static_library(PkgConfig::BrotliEnc libbrotlienc)
nimbrel_static_library(PkgConfig::LibDeflate libdeflate)
nimbrel_static_library(PkgConfig::Httplib cpp-httplib)
# The areas' find_package calls then find these targets' libraries in the
# prefix and keep the targets above.
set(ZLIB_ROOT "${NIMBREL_WINDOWS_PREFIX}")
set(OPENSSL_ROOT_DIR "${NIMBREL_WINDOWS_PREFIX}")
set(OPENSSL_USE_STATIC_LIBS ON)
