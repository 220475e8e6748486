// IP address values shared by every layer of the stack: IPv4 and IPv6
// addresses with the predicates the interface, sockets and front end use,
// the tagged `IpAddress`, CIDR blocks, endpoints and listen endpoints, and
// their display forms (dotted quad, RFC 5952 text, `Ipv4(...)` debug form).
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace korvane::tcpip::ip_wire {

enum class IpVersion : std::uint8_t { Ipv4, Ipv6 };

class Ipv4Address {
public:
    static constexpr std::size_t kSize = 4;

    // 0.0.0.0.
    constexpr Ipv4Address() = default;
    constexpr Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) : octets_{a, b, c, d} {}
    constexpr explicit Ipv4Address(const std::array<std::uint8_t, kSize>& octets) : octets_(octets) {}
    // The first four bytes of `bytes`, which must hold at least four.
    static Ipv4Address from_bytes(std::span<const std::uint8_t> bytes);

    static constexpr Ipv4Address unspecified() { return {}; }
    static constexpr Ipv4Address broadcast() { return {255, 255, 255, 255}; }

    constexpr const std::array<std::uint8_t, kSize>& octets() const { return octets_; }
    // The address as a number, first octet most significant.
    constexpr std::uint32_t to_u32() const {
        return (std::uint32_t{octets_[0]} << 24) | (std::uint32_t{octets_[1]} << 16) |
               (std::uint32_t{octets_[2]} << 8) | std::uint32_t{octets_[3]};
    }
    static constexpr Ipv4Address from_u32(std::uint32_t value) {
        return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    }

    // 0.0.0.0.
    constexpr bool is_unspecified() const { return to_u32() == 0; }
    // 255.255.255.255.
    constexpr bool is_broadcast() const { return to_u32() == 0xffffffff; }
    // 224.0.0.0/4.
    constexpr bool is_multicast() const { return (octets_[0] & 0xf0) == 0xe0; }
    // Neither unspecified, broadcast nor multicast.
    constexpr bool is_unicast() const { return !is_unspecified() && !is_broadcast() && !is_multicast(); }

    friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;

private:
    std::array<std::uint8_t, kSize> octets_{};
};

// The scope of an IPv6 address as source selection compares it (RFC 4291,
// section 2.7; RFC 6724, section 3.1). `Unknown` compares above every known
// scope.
enum class Ipv6Scope : std::uint8_t {
    InterfaceLocal = 1,
    LinkLocal = 2,
    AdminLocal = 4,
    SiteLocal = 5,
    OrganizationLocal = 8,
    Global = 14,
    Unknown = 0xff,
};

class Ipv6Address {
public:
    static constexpr std::size_t kSize = 16;

    // ::.
    constexpr Ipv6Address() = default;
    constexpr explicit Ipv6Address(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
    // From eight 16-bit groups, as written in text.
    constexpr Ipv6Address(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d, std::uint16_t e,
                          std::uint16_t f, std::uint16_t g, std::uint16_t h) {
        const std::uint16_t groups[8] = {a, b, c, d, e, f, g, h};
        for (std::size_t i = 0; i < 8; ++i) {
            bytes_[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
            bytes_[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
        }
    }
    // The first sixteen bytes of `bytes`, which must hold at least sixteen.
    static Ipv6Address from_bytes(std::span<const std::uint8_t> bytes);

    static constexpr Ipv6Address unspecified() { return {}; }
    static constexpr Ipv6Address loopback() { return {0, 0, 0, 0, 0, 0, 0, 1}; }

    constexpr const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
    constexpr std::uint16_t group(std::size_t index) const {
        return static_cast<std::uint16_t>((bytes_[2 * index] << 8) | bytes_[2 * index + 1]);
    }

    // ::.
    constexpr bool is_unspecified() const { return *this == Ipv6Address{}; }
    // ::1.
    constexpr bool is_loopback() const { return *this == loopback(); }
    // ff00::/8.
    constexpr bool is_multicast() const { return bytes_[0] == 0xff; }
    // Neither multicast nor ::.
    constexpr bool is_unicast() const { return !is_multicast() && !is_unspecified(); }
    // The first 64 bits are fe80:0:0:0.
    constexpr bool is_link_local() const {
        return group(0) == 0xfe80 && group(1) == 0 && group(2) == 0 && group(3) == 0;
    }
    Ipv6Scope scope() const;

    friend constexpr auto operator<=>(const Ipv6Address&, const Ipv6Address&) = default;

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

// An IPv4 or IPv6 address. Ordered by family (IPv4 first), then by bytes.
class IpAddress {
public:
    // 0.0.0.0.
    constexpr IpAddress() = default;
    constexpr IpAddress(Ipv4Address address) : value_(address) {}
    constexpr IpAddress(Ipv6Address address) : value_(address) {}

    constexpr IpVersion version() const {
        return std::holds_alternative<Ipv4Address>(value_) ? IpVersion::Ipv4 : IpVersion::Ipv6;
    }
    constexpr bool is_ipv4() const { return version() == IpVersion::Ipv4; }
    constexpr bool is_ipv6() const { return version() == IpVersion::Ipv6; }
    // The address of that family, or nullptr.
    constexpr const Ipv4Address* ipv4() const { return std::get_if<Ipv4Address>(&value_); }
    constexpr const Ipv6Address* ipv6() const { return std::get_if<Ipv6Address>(&value_); }

    // The family's own predicate; IPv6 has no broadcast address.
    bool is_unicast() const;
    bool is_unspecified() const;
    bool is_multicast() const;
    bool is_broadcast() const;
    // The address's bytes in network order (4 or 16).
    std::span<const std::uint8_t> bytes() const;

    friend constexpr auto operator<=>(const IpAddress&, const IpAddress&) = default;

private:
    std::variant<Ipv4Address, Ipv6Address> value_;
};

// Display forms: dotted quad, RFC 5952 text (IPv4-mapped addresses end in
// dotted quad, section 5).
std::string to_string(const Ipv4Address& address);
std::string to_string(const Ipv6Address& address);
std::string to_string(const IpAddress& address);
// `Ipv4(192.0.2.1)` or `Ipv6(2001:db8::1)`.
std::string debug_form(const IpAddress& address);

// The fatal assertion for a source and destination of different families:
// "IP version mismatch: src=<debug form> dst=<debug form>". Only the
// stack's own callers can pair addresses that way.
[[noreturn]] void ip_version_mismatch(const IpAddress& src, const IpAddress& dst);

// An address and a prefix length of its family.
class IpCidr {
public:
    // Fails a fatal assertion when `prefix_len` is longer than the family's
    // address (32 or 128 bits).
    IpCidr(IpAddress address, std::uint8_t prefix_len);

    const IpAddress& address() const { return address_; }
    std::uint8_t prefix_len() const { return prefix_len_; }

    // Whether `address` is of this block's family and its leading
    // `prefix_len` bits equal the block's; prefix 0 holds every address of
    // its family.
    bool contains(const IpAddress& address) const;
    // The IPv4 subnet broadcast (the address with every host bit set);
    // none for /31, /32 and IPv6.
    std::optional<Ipv4Address> broadcast() const;

    friend bool operator==(const IpCidr&, const IpCidr&) = default;

private:
    IpAddress address_;
    std::uint8_t prefix_len_;
};

struct IpEndpoint {
    IpAddress address;
    std::uint16_t port = 0;

    friend auto operator<=>(const IpEndpoint&, const IpEndpoint&) = default;
};

// A local endpoint to listen on: any address when `address` is empty.
struct IpListenEndpoint {
    std::optional<IpAddress> address;
    std::uint16_t port = 0;

    friend bool operator==(const IpListenEndpoint&, const IpListenEndpoint&) = default;
};

// `address:port`, without brackets for IPv6; `*:port` for a listen endpoint
// without an address.
std::string to_string(const IpEndpoint& endpoint);
std::string to_string(const IpListenEndpoint& endpoint);
// `address:port`, an IPv6 address in brackets (`[2001:db8::1]:53`), so the
// port stays apart from the address in logs and error texts.
std::string to_bracketed_string(const IpEndpoint& endpoint);

}  // namespace korvane::tcpip::ip_wire

// Display forms for log fields and messages.
template <typename T>
requires std::same_as<T, korvane::tcpip::ip_wire::Ipv4Address> ||
    std::same_as<T, korvane::tcpip::ip_wire::Ipv6Address> || std::same_as<T, korvane::tcpip::ip_wire::IpAddress> ||
    std::same_as<T, korvane::tcpip::ip_wire::IpEndpoint> || std::same_as<T, korvane::tcpip::ip_wire::IpListenEndpoint>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    auto format(const T& value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::tcpip::ip_wire::to_string(value), ctx);
    }
};
