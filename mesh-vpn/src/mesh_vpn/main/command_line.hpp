// The command line of korvane-host: seven long options, their relations, and
// the parser's help, version and usage errors. Parsing gives either the
// arguments of a run or what to print and which status to exit with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mesh_vpn/config/release_version.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::entry {

inline constexpr std::string_view kCommandName = "mesh-vpn";
inline constexpr std::string_view kVersion = config::kReleaseVersion;
inline constexpr std::string_view kAbout = "Korvane VPN: secure access to your home network";

struct Arguments {
    bool service_status = false;
    std::optional<std::filesystem::path> config;
    bool headless = false;
    std::optional<std::filesystem::path> password_file;
    bool print_identity = false;
    // Write this build's self-test probe to standard output and exit (the
    // updater hand-off's check of a staged candidate).
    bool self_test = false;
    std::vector<platform::records::IpAddress> dns_server;  // in command-line order
};

// Help and version requests (status 0, text for standard output) and usage
// errors (status 2, text for standard error).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

std::variant<Arguments, ParseExit> parse_command_line(int argc, const char* const* argv);

}  // namespace korvane::mesh_vpn::entry
