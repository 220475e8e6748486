// The per-link DNS of the Home tunnel in systemd-resolved, for the privileged
// service: applying the Home's servers and routing domains to the tunnel link,
// reading them back, reverting the link, and the DNS server inventory of the
// other links. Every change and every read goes through `run_resolvectl`;
// tests pass a stand-in program and a manual clock in `ResolverTool`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/resolver/resolvectl.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::native_home::linux::resolver {

// Routing domains read from or applied to systemd-resolved: "~" and a name.
inline constexpr std::size_t kMaxResolvedDomains = 64;
inline constexpr std::size_t kMaxDomainNameLength = 253;
// The routing domain that sends every other name to the link.
inline constexpr std::string_view kRootRoutingDomain = "~.";

// One per-link setting, applied and read back in the table's order.
struct LinkSetting {
    std::string_view verb;
    std::string_view value;
};
inline constexpr LinkSetting kLinkSettings[] = {
    {"dnsovertls", "no"},
    {"llmnr", "no"},
    {"mdns", "no"},
    {"default-route", "yes"},
};

// What `apply_link_dns_policy` gave the tunnel link; its caller keeps it for
// the connection and verifies against it again.
struct ResolvedLinkPolicy {
    std::string link;  // the interface index in decimal
    std::set<platform::records::IpAddress> servers;
    std::set<std::string> domains;  // always holds "~."

    friend bool operator==(const ResolvedLinkPolicy&, const ResolvedLinkPolicy&) = default;
};

// Gives the link `servers` (in order), the link settings and every routing
// domain that the global configuration or any link names, plus "~.", then
// verifies and flushes the caches. Security "Home admission has no virtual
// DNS endpoint" for no servers (nothing runs). Nothing is undone on a
// failure: that is `revert_link_dns`.
platform::runtime::Task<std::expected<ResolvedLinkPolicy, errors::ServiceError>> apply_link_dns_policy(
    std::uint32_t link, std::vector<platform::records::IpAddress> servers, ResolverTool tool = {});

// Reads the link's servers, domains and settings back; Config "systemd-
// resolved did not retain the admitted Home DNS policy" or "systemd-resolved
// did not retain Home <verb> policy" at the first difference.
platform::runtime::Task<std::expected<void, errors::ServiceError>> verify_resolved_policy(ResolvedLinkPolicy policy,
                                                                                          ResolverTool tool = {});

// The DNS servers of every link and the global ones, without those of
// `excluded_link`.
platform::runtime::Task<std::expected<std::vector<platform::records::IpAddress>, errors::ServiceError>>
read_dns_server_inventory(std::optional<std::uint32_t> excluded_link, ResolverTool tool = {});

// Returns the link to systemd-resolved's defaults and flushes the caches.
platform::runtime::Task<std::expected<void, errors::ServiceError>> revert_link_dns(std::uint32_t link,
                                                                                   ResolverTool tool = {});

// The routing domains of `resolvectl domain` output ("Global: ..." and
// "Link N (name): ..." lines), each as "~name", search and routing domains of
// one name collapsing. Anything else, a bad name or more than 64 domains is
// Config "Cannot safely read the systemd-resolved DNS server inventory".
std::expected<std::set<std::string>, errors::ServiceError> parse_resolved_domains(std::string_view text);

}  // namespace korvane::mesh_vpn::native_home::linux::resolver
