// systemd-resolved's command-line tool for the native Home network on Linux:
// a runner that starts "/usr/bin/resolvectl" safely (fixed path, no shell,
// bounded output, a deadline, and no child left behind) and the reader of
// its per-link DNS server listing. The native Home session lists the DNS
// servers with the argument "dns"; the privileged service runs the same
// runner with its own arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::native_home::linux::resolver {

// The tool is never looked up on PATH.
inline constexpr std::string_view kResolvectlPath = "/usr/bin/resolvectl";
// Standard output or standard error longer than this is refused; one byte
// more is read to tell.
inline constexpr std::size_t kResolvectlOutputLimit = 65536;
// From the start of the tool to the end of its output and its exit.
inline constexpr std::chrono::seconds kResolvectlDeadline{5};
// A DNS server inventory with more distinct addresses is refused.
inline constexpr std::size_t kMaxDnsServers = 64;

// Which program the runner starts and which clock its deadline follows. The
// service and the session use the defaults; tests put a stand-in program and
// a manual clock here.
struct ResolverTool {
    std::string program = std::string(kResolvectlPath);
    std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock();
};

// Runs the tool with `arguments` (no shell), the inherited environment with
// LC_ALL=C and an empty SYSTEMD_PAGER, standard input from /dev/null. Gives
// its standard output, or Config: "Home requires systemd-resolved and
// resolvectl: ..." when it cannot start; "systemd-resolved did not
// acknowledge the Home DNS policy before its deadline"; "Cannot safely read
// the systemd-resolved DNS server inventory" for output over the limit or
// standard output that is not UTF-8; "systemd-resolved rejected the Home DNS
// policy (exit ...); administrative DNS permission is required" for an
// unsuccessful end. A read or wait failure is Io. A tool still running at the
// deadline, or when the run is dropped, is killed with its process group and
// reaped.
platform::runtime::Task<std::expected<std::string, errors::ServiceError>> run_resolvectl(
    std::vector<std::string> arguments, ResolverTool tool = {});

// The wording of a wait status in the rejection text: "exit status: N" for an
// exit, "signal: N (NAME)" for a signal.
std::string wait_status_text(int code, bool signalled);

// The DNS servers of `resolvectl dns` output ("Global: ..." and "Link N
// (name): ..." lines), without server names ("#name") and scopes ("%scope"),
// each address once, leaving out the lines of `excluded_link`. Anything else
// is refused with Config "Cannot safely read the systemd-resolved DNS server
// inventory", as are more than kMaxDnsServers distinct addresses.
std::expected<std::vector<platform::records::IpAddress>, errors::ServiceError> parse_resolvectl_links(
    std::string_view text, std::optional<std::uint32_t> excluded_link);

}  // namespace korvane::mesh_vpn::native_home::linux::resolver
