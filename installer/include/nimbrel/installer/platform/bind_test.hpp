// Whether the connector will be able to listen where the person asked.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "nimbrel/common/ip_addr.hpp"

namespace nimbrel::installer::platform {

// Opens a TCP listening socket on the address and port and closes it again
// at once. The error is the operating system's description of the failure.
std::expected<void, std::string> test_bind(const common::IpAddr& ip, std::uint16_t port);

}  // namespace nimbrel::installer::platform
