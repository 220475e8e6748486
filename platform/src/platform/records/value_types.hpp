// Value types that configuration records hold besides plain scalars: IP
// networks, socket addresses, UUIDs and the non-zero and count integers,
// with the text forms the record layer reads and writes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace korvane::platform::records {

using IpAddress = asio::ip::address;

// An address and a prefix length; host bits may be set and are kept.
struct IpNetwork {
    IpAddress address;
    std::uint8_t prefix_length = 0;
    friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

struct SocketAddress {
    IpAddress address;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// An unsigned 64-bit integer that is never zero.
struct NonZeroU64 {
    std::uint64_t value = 1;
    friend auto operator<=>(const NonZeroU64&, const NonZeroU64&) = default;
};

// An unsigned count as wide as the platform's sizes.
struct Count {
    std::uint64_t value = 0;
    friend auto operator<=>(const Count&, const Count&) = default;
};

// Parsers give the messages the record layer reports for a bad string.
// Scoped IPv6 addresses ("fe80::1%eth0") are refused.
std::expected<IpAddress, std::string> parse_ip_address(std::string_view text);
std::expected<IpNetwork, std::string> parse_ip_network(std::string_view text);
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);
// The 36-character hyphenated form, either letter case.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

std::string to_string(const IpAddress& address);
std::string to_string(const IpNetwork& network);
std::string to_string(const SocketAddress& address);  // "[v6]:port" for IPv6
std::string to_string(const Uuid& uuid);              // 36 lower-case characters

}  // namespace korvane::platform::records
