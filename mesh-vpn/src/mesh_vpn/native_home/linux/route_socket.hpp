// The rtnetlink transport of the service's policy routing and relay routes:
// one NETLINK_ROUTE socket per operation with a 5 s deadline, request and
// answer exchange with sequence numbers, rule and route dumps of both
// families, and adding and deleting single rules and routes. Answers are kept
// as whole netlink messages. Blocking; run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/records/value_types.hpp"

struct nlattr;
struct nlmsghdr;

namespace korvane::mesh_vpn::native_home::linux {

// Every exchange must end within this time of opening its socket.
inline constexpr std::chrono::seconds kRouteSocketDeadline{5};
// One receive reads at most this many bytes.
inline constexpr std::size_t kRouteSocketBufferBytes = 65536;
// The route error of a policy-routing configuration we do not understand,
// and of an exchange that ran past its deadline, ran out of sequence numbers
// or got a malformed or interrupted dump.
inline constexpr std::string_view kForeignPolicyRulesText =
    "Home access requires standard Linux policy rules; another policy-routing configuration is active or the Home "
    "rules changed";

std::unexpected<errors::ServiceError> err_foreign_policy_rules();
// An answer that does not decode: a protocol error with the decoder's text.
std::unexpected<errors::ServiceError> err_route_message_decode(std::string_view text);

// One netlink message: header, family header and attributes.
struct RouteMessage {
    std::vector<std::uint8_t> bytes;

    const nlmsghdr& header() const;
    std::uint16_t type() const;
    // The payload after the netlink header.
    std::span<const std::uint8_t> payload() const;
};

struct RouteSocket {
    platform::io::OwnedFd fd;
    std::chrono::steady_clock::time_point deadline;
    std::uint32_t sequence = 0;
};

std::expected<RouteSocket, errors::ServiceError> open_route_socket();

// Appends an address attribute (4 or 16 octets) to the message being built.
void put_address_attribute(nlmsghdr* header, std::uint16_t type, const platform::records::IpAddress& address);
// The value of a 32-bit attribute; nothing when missing or of another size.
std::optional<std::uint32_t> u32_attribute(const nlattr* attribute);

// Sends `message` (its sequence number and NLM_F_REQUEST set here, with
// `flags`) and collects the answers of this exchange until the
// acknowledgement or the end of the dump.
std::expected<std::vector<RouteMessage>, errors::ServiceError> send_route_request(RouteSocket& socket,
                                                                                  RouteMessage message,
                                                                                  std::uint16_t flags);

// RTM_NEWRULE answers of an IPv4 dump, then an IPv6 dump.
std::expected<std::vector<RouteMessage>, errors::ServiceError> dump_policy_rules(RouteSocket& socket);
// RTM_NEWROUTE answers of an IPv4 dump, then an IPv6 dump, every table.
std::expected<std::vector<RouteMessage>, errors::ServiceError> dump_all_routes(RouteSocket& socket);
// RTM_NEWRULE or RTM_NEWROUTE (by the message's type) with create, exclusive
// and acknowledgement flags.
std::expected<void, errors::ServiceError> add_route_object(RouteSocket& socket, RouteMessage message);
// RTM_DELRULE or RTM_DELROUTE (by the message's type); ENOENT and ESRCH are
// success.
std::expected<void, errors::ServiceError> delete_route_object(RouteSocket& socket, RouteMessage message);

}  // namespace korvane::mesh_vpn::native_home::linux
