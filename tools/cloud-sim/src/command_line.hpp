// The command line of nimbrel-cloud-sim.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/cloud_sim/simulator.hpp"

namespace nimbrel::cloud_sim {

struct ShowHelp {};

// Reads the arguments after the program name. The error text says which
// argument is wrong.
std::expected<std::variant<Options, ShowHelp>, std::string> parse_command_line(
    const std::vector<std::string>& arguments);

std::string usage_text();

}  // namespace nimbrel::cloud_sim
