# The MinGW cross build links no library beyond the system. Header-only
# libraries need no build for the target, so the host's copy serves; it is
# reached through a folder of its own so that the host's other headers (its
# C library's among them) never come before the cross toolchain's.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})

find_path(NIMBREL_HOST_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(CREATE_LINK ${NIMBREL_HOST_NLOHMANN_DIR}/nlohmann ${_host_headers}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers})
