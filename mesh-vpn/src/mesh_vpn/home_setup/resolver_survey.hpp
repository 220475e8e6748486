// The DNS resolvers of the Home host: the per-link servers systemd-resolved
// reports (its Manager's DNS property, read with busctl) and the
// `nameserver` lines of its resolv.conf and of /etc/resolv.conf. Every reader
// is bounded; what systemd-resolved gives or fails to give is never an error.
// Blocking: run on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/home_setup/interfaces.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"

namespace korvane::mesh_vpn::home_setup {

// Longest busctl output and resolver file read.
inline constexpr std::size_t kMaxResolverInputBytes = 65536;

// Where the resolvers are read from. The program always uses these
// defaults; tests name other files and programs.
struct ResolverSources {
    std::string busctl = "/usr/bin/busctl";
    std::filesystem::path resolved_resolv_conf = "/run/systemd/resolve/resolv.conf";
    std::filesystem::path system_resolv_conf = "/etc/resolv.conf";
};

// One entry of the DNS property: link index (0 for the global servers),
// address family and address bytes as systemd-resolved gives them.
struct ResolvedLinkServer {
    std::int32_t link = 0;
    std::int32_t family = 0;
    std::vector<std::uint8_t> address;
};

// The `data` list of busctl's JSON form of the property (a JSON object
// whose other members are ignored; each entry an array of link, family and
// an array of bytes). Nothing when the text is over 64 KiB, does not parse,
// or any part of `data` has another type or range.
std::optional<std::vector<ResolvedLinkServer>> read_resolved_link_servers(std::string_view json);

// The address of an entry: AF_INET with 4 bytes or AF_INET6 with 16;
// nothing for another family or length.
std::optional<IpAddress> resolved_server_address(const ResolvedLinkServer& server);

// The busctl output for the DNS property: "/usr/bin/busctl" (or
// `program`) with "--json=short", "--timeout=2", "get-property",
// "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
// "org.freedesktop.resolve1.Manager", "DNS"; argument vector only, an empty
// environment, standard input and error on /dev/null. Nothing when it cannot
// start, does not exit with status 0 within 5 s, or writes more than 64 KiB.
std::optional<std::string> run_resolved_dns_query(const std::string& program);

// The `nameserver` lines of one resolver file's text as candidates without
// a link (see `visit_resolv_conf_nameservers`). Text over 64 KiB is
// ResolverBoundExceeded; so is a 33rd candidate.
std::expected<void, HomeInventoryError> add_resolver_text(std::vector<ResolverCandidate>& candidates,
                                                          std::string_view text, ResolverSource source);

// One resolver file: a missing path or one that is not a regular file adds
// nothing; over 64 KiB is ResolverBoundExceeded; a read failure is
// InventoryFailed with the system's words.
std::expected<void, HomeInventoryError> add_resolver_file(std::vector<ResolverCandidate>& candidates,
                                                          const std::filesystem::path& path, ResolverSource source);

// The per-link servers of systemd-resolved whose link is an interface of the
// inventory, with that link's name; other links and the global servers are
// left out, and so is an entry of an unknown family or address length.
std::expected<void, HomeInventoryError> add_resolved_link_servers(std::vector<ResolverCandidate>& candidates,
                                                                  const std::vector<ResolvedLinkServer>& servers,
                                                                  std::span<const HomeInterface> interfaces,
                                                                  const HomeInventory& inventory);

}  // namespace korvane::mesh_vpn::home_setup
