# The Debian libraries found through pkg-config, looked up once for the whole
# tree (GLOBAL), so every folder links the same imported target.
if(MSVC)
  # On Windows the libraries come from vcpkg (vcpkg.json) with CMake
  # packages of their own; the same names stand for them here.
  find_package(httplib CONFIG REQUIRED)
  find_package(libzip CONFIG REQUIRED)
  find_package(pugixml CONFIG REQUIRED)
  find_package(unofficial-nayuki-qr-code-generator CONFIG REQUIRED)
  find_package(unofficial-brotli CONFIG REQUIRED)
  find_package(libdeflate CONFIG REQUIRED)
  foreach(_pair IN ITEMS "Httplib=httplib::httplib" "LibZip=libzip::zip" "Pugixml=pugixml::pugixml"
                         "Qrcodegen=unofficial::nayuki-qr-code-generator::nayuki-qr-code-generator"
                         "BrotliEnc=unofficial::brotli::brotlienc"
                         "LibDeflate=libdeflate::libdeflate_static")
    string(REPLACE "=" ";" _pair "${_pair}")
    list(GET _pair 0 _name)
    list(GET _pair 1 _target)
    add_library(PkgConfig::${_name} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(PkgConfig::${_name} INTERFACE ${_target})
  endforeach()
  return()
endif()
find_package(PkgConfig REQUIRED)
# Debian's cpp-httplib is a compiled library; its pkg-config file carries the
# TLS and compression switches (CPPHTTPLIB_OPENSSL_SUPPORT, …) the header needs.
pkg_check_modules(Httplib REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
pkg_check_modules(LibZip REQUIRED IMPORTED_TARGET GLOBAL libzip)
pkg_check_modules(Pugixml REQUIRED IMPORTED_TARGET GLOBAL pugixml)
pkg_check_modules(Qrcodegen REQUIRED IMPORTED_TARGET GLOBAL qrcodegencpp)
pkg_check_modules(BrotliEnc REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
pkg_check_modules(LibDeflate REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
