// What a site may be, since it is written between "https://" and a fixed
// path: a host name, a dotted-decimal IPv4 address or a bracketed IPv6
// address, each with an optional port. Anything else in a site (a user name,
// a path, a query or fragment, a blank, a number that a URL reader takes for
// an address in another notation) would send the request somewhere else.
#pragma once

#include <string_view>

namespace nimbrel::installer::api_request::detail {

bool is_site_address(std::string_view site);

}  // namespace nimbrel::installer::api_request::detail
