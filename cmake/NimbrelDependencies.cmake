# The Debian libraries found through pkg-config, looked up once for the whole
# tree (GLOBAL), so every folder links the same imported target.
find_package(PkgConfig REQUIRED)
# Debian's cpp-httplib is a compiled library; its pkg-config file carries the
# TLS and compression switches (CPPHTTPLIB_OPENSSL_SUPPORT, …) the header needs.
pkg_check_modules(Httplib REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
pkg_check_modules(LibZip REQUIRED IMPORTED_TARGET GLOBAL libzip)
pkg_check_modules(Pugixml REQUIRED IMPORTED_TARGET GLOBAL pugixml)
pkg_check_modules(Qrcodegen REQUIRED IMPORTED_TARGET GLOBAL qrcodegencpp)
pkg_check_modules(BrotliEnc REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
