// Home multicast DNS: a Home client's unicast query for an address under
// "local" answered by a one-shot multicast DNS query on the Home's selected
// interface. Each exchange reads the interface's addresses, opens one lane
// per address family (a socket bound to the device and the interface's own
// address, sending a question-only query to the group and reading the
// unicast answers sent back to its port), takes the first usable answer,
// checks that the interface and the authorization are unchanged, and gives
// the translated unicast answer. Nothing is kept between exchanges.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/dns/multicast_answer.hpp"
#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/mdns/home_exchange/mdns_sources.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::mdns {

using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::HomeMdnsScope;
using errors::IoError;
using errors::ServiceError;

// A received datagram longer than this is skipped; the buffer holds one
// byte more so that a longer one shows.
inline constexpr std::size_t kHomeMdnsMaxDatagram = 4096;
// Datagrams one lane reads before it gives up.
inline constexpr std::size_t kHomeMdnsDatagramLimit = 64;

inline constexpr std::string_view kHomeMdnsNoAddressText = "Home multicast DNS has no selected interface address";
inline constexpr std::string_view kHomeMdnsQuestionText = "Home multicast DNS requires a local address question";
inline constexpr std::string_view kHomeMdnsDatagramLimitText = "Home multicast DNS datagram limit reached";
inline constexpr std::string_view kHomeMdnsChangedText = "Home multicast DNS interface changed";
inline constexpr std::string_view kHomeMdnsCancelledText = "Home multicast DNS query was cancelled";
inline constexpr std::string_view kHomeMdnsReviewText = "Home multicast DNS interface requires review: ";

ServiceError home_mdns_cancelled_error();
ServiceError home_mdns_interface_review_error(const ServiceError& reader_error);
// What an address reader fed by change notifications reports once that
// feed has ended.
std::string home_mdns_interface_error();

// The scope of a Home: the selected interface and its approved networks as
// merged, sorted ranges.
HomeMdnsScope build_home_mdns_scope(std::string interface_name,
                                    std::span<const platform::records::IpNetwork> approved_networks);

// Gives the current addresses of an interface, or why they cannot be
// trusted.
class HomeMdnsAddressReader {
public:
    virtual ~HomeMdnsAddressReader() = default;
    virtual platform::runtime::Task<std::expected<HomeMdnsInterfaceAddresses, ServiceError>> read(
        std::string_view interface_name) = 0;
};

// Reads the interface's addresses from the kernel each time it is asked:
// its first IPv4 address and its link-local IPv6 address (scope id the
// interface index, port 0). An interface that does not exist is an error.
class CurrentInterfaceAddressReader final : public HomeMdnsAddressReader {
public:
    platform::runtime::Task<std::expected<HomeMdnsInterfaceAddresses, ServiceError>> read(
        std::string_view interface_name) override;
};

// The question-only multicast query of a client query: its ID, flags 0,
// one question (the name in lower case, uncompressed), no other records;
// nothing unless `dns::read_multicast_question` accepts the query.
std::optional<std::vector<std::uint8_t>> build_home_mdns_query(std::span<const std::uint8_t> client_query);

std::expected<asio::ip::udp::socket, IoError> open_home_mdns_ipv4_socket(const asio::ip::address_v4& address,
                                                                         std::string_view interface_name);
std::expected<asio::ip::udp::socket, IoError> open_home_mdns_ipv6_socket(const Ipv6SocketAddress& address,
                                                                         std::string_view interface_name);

// One lane: the query sent to `group` on `socket`, answers read until one
// translates (its answer) or 64 datagrams were read.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> run_home_mdns_lane(
    asio::ip::udp::socket& socket, asio::ip::udp::endpoint group, std::span<const std::uint8_t> client_query,
    const HomeMdnsScope& scope, const HomeMdnsInterfaceAddresses& interface);

// One exchange. The caller bounds it with its deadline and runs it under
// the flow's authorization (see `run_home_mdns_exchange_authorized`); the
// query, scope and reader stay the caller's until it ends.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> run_home_mdns_exchange(
    std::span<const std::uint8_t> client_query, const HomeMdnsScope& scope, HomeMdnsAddressReader& reader,
    const HomeAuthorization& authorization);

// The exchange inside the authorized flow runner: a cancelled authorization
// ends it with `home_mdns_cancelled_error`.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, ServiceError>> run_home_mdns_exchange_authorized(
    std::span<const std::uint8_t> client_query, const HomeMdnsScope& scope, HomeMdnsAddressReader& reader,
    const HomeAuthorization& authorization);

}  // namespace korvane::mesh_vpn::mdns
