/*
 * Converts addresses, networks, socket addresses and UUIDs between text and value. The parsers cut
 * the text into parts and hand them to pton, decimal or hex_digit, whose failure becomes one fixed
 * message per kind. The to_string functions write the forms that those parsers read.
 */
#include "platform/records/value_types.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <charconv>
#include <optional>

namespace korvane::platform::records {

namespace {

constexpr std::string_view kBadAddress = "invalid IP address syntax";
constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";
constexpr std::string_view kBadUuid =
    "invalid UUID: expected 32 hexadecimal digits in groups of 8-4-4-4-12 separated by hyphens";

// inet_pton accepts exactly the standard forms: four dotted decimal parts
// without leading zeros, and RFC 4291 text for IPv6 (no scope suffix).
std::optional<IpAddress> pton(std::string_view text, bool v4, bool v6) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    std::string zero_terminated(text);
    if (v4) {
        asio::ip::address_v4::bytes_type bytes{};
        if (inet_pton(AF_INET, zero_terminated.c_str(), bytes.data()) == 1) {
            return IpAddress(asio::ip::address_v4(bytes));
        }
    }
    if (v6) {
        asio::ip::address_v6::bytes_type bytes{};
        if (inet_pton(AF_INET6, zero_terminated.c_str(), bytes.data()) == 1) {
            return IpAddress(asio::ip::address_v6(bytes));
        }
    }
    return std::nullopt;
}

template <class Int>
std::optional<Int> decimal(std::string_view text) {
    Int value{};
    // Five digits are enough for the largest port, 65535.
    if (text.empty() || text.size() > 5) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests matter: 300 as an 8-bit value sets ec, while "80x" parses as 80 but stops before
    // the end. Signs and spaces are refused too, but leading zeros are accepted.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<IpAddress, std::string> parse_ip_address(std::string_view text) {
    if (auto address = pton(text, true, true)) return *address;
    return std::unexpected(std::string(kBadAddress));
}

std::expected<IpNetwork, std::string> parse_ip_network(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::unexpected(std::string(kBadAddress));
    auto address = pton(text.substr(0, slash), true, true);
    auto prefix = decimal<std::uint8_t>(text.substr(slash + 1));
    if (!address || !prefix || *prefix > (address->is_v4() ? 32 : 128)) {
        return std::unexpected(std::string(kBadAddress));
    }
    return IpNetwork{*address, *prefix};
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    // The last colon is the one before the port, as an IPv6 host has colons itself: "[::1]:80"
    // splits into "[::1]" and "80".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kBadSocketAddress));
    auto host = text.substr(0, colon);
    std::optional<IpAddress> address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        address = pton(host.substr(1, host.size() - 2), false, true);
    } else {
        // A host without brackets may only be IPv4. This refuses "::1:80", where the end of the
        // address would be ambiguous.
        address = pton(host, true, false);
    }
    auto port = decimal<std::uint16_t>(text.substr(colon + 1));
    if (!address || !port) return std::unexpected(std::string(kBadSocketAddress));
    return SocketAddress{*address, *port};
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
    // The fixed length makes the indexing below valid. The hyphens sit at 8, 13, 18 and 23 and
    // each group has an even number of digits, so pairs never straddle a hyphen, the last pair is
    // at 34 and 35, and exactly 16 bytes are filled.
    if (text.size() != 36) return std::unexpected(std::string(kBadUuid));
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::unexpected(std::string(kBadUuid));
            ++i;
            continue;
        }
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return std::unexpected(std::string(kBadUuid));
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

std::string to_string(const IpAddress& address) {
    // INET6_ADDRSTRLEN covers the longest IPv6 text and the terminator, so IPv4 fits as well. Only
    // the address bytes are written, without any scope id.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer);
    } else {
        auto bytes = address.to_v6().to_bytes();
        inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    }
    return buffer;
}

std::string to_string(const IpNetwork& network) {
    return fmt::format("{}/{}", to_string(network.address), network.prefix_length);
}

std::string to_string(const SocketAddress& address) {
    // The brackets are required for the result to be read back by parse_socket_address.
    if (address.address.is_v6()) return fmt::format("[{}]:{}", to_string(address.address), address.port);
    return fmt::format("{}:{}", to_string(address.address), address.port);
}

std::string to_string(const Uuid& uuid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        // Bytes 4, 6, 8 and 10 start the later groups, giving 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[uuid.bytes[i] >> 4];
        out += kDigits[uuid.bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace korvane::platform::records
