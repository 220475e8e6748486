#include "tcpip/ip_wire/ip_address.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "tcpip/invariant/invariant.hpp"

#include <algorithm>

namespace korvane::tcpip::ip_wire {

namespace {

// Whether the first `bits` bits of `a` and `b` are equal: whole bytes first,
// then the leading bits of the partial byte.
bool leading_bits_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t bits) {
    if (bits > a.size() * 8) {
        invariant_failed("assertion failed: mask <= 128");
    }
    const std::size_t whole = bits / 8;
    if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) {
        return false;
    }
    const std::size_t rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Ipv4Address Ipv4Address::from_bytes(std::span<const std::uint8_t> bytes) {
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

Ipv6Address Ipv6Address::from_bytes(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, kSize> out{};
    std::copy_n(bytes.begin(), kSize, out.begin());
    return Ipv6Address(out);
}

Ipv6Scope Ipv6Address::scope() const {
    if (is_multicast()) {
        switch (bytes_[1] & 0x0f) {
            case 1: return Ipv6Scope::InterfaceLocal;
            case 2: return Ipv6Scope::LinkLocal;
            case 4: return Ipv6Scope::AdminLocal;
            case 5: return Ipv6Scope::SiteLocal;
            case 8: return Ipv6Scope::OrganizationLocal;
            case 14: return Ipv6Scope::Global;
            default: return Ipv6Scope::Unknown;
        }
    }
    if (is_link_local()) {
        return Ipv6Scope::LinkLocal;
    }
    // 2000::/3 (global unicast) and fc00::/7 (unique local).
    if ((bytes_[0] & 0xe0) == 0x20 || (bytes_[0] & 0xfe) == 0xfc) {
        return Ipv6Scope::Global;
    }
    return Ipv6Scope::Unknown;
}

bool IpAddress::is_unicast() const {
    return std::visit([](const auto& a) { return a.is_unicast(); }, value_);
}

bool IpAddress::is_unspecified() const {
    return std::visit([](const auto& a) { return a.is_unspecified(); }, value_);
}

bool IpAddress::is_multicast() const {
    return std::visit([](const auto& a) { return a.is_multicast(); }, value_);
}

bool IpAddress::is_broadcast() const {
    const Ipv4Address* v4 = ipv4();
    return v4 != nullptr && v4->is_broadcast();
}

std::span<const std::uint8_t> IpAddress::bytes() const {
    if (const Ipv4Address* v4 = ipv4()) {
        return v4->octets();
    }
    return ipv6()->bytes();
}

std::string to_string(const Ipv4Address& address) {
    const auto& o = address.octets();
    return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::string to_string(const Ipv6Address& address) {
    // IPv4-mapped addresses (::ffff:0:0/96) end in dotted quad (RFC 5952,
    // section 5).
    const auto& b = address.bytes();
    if (std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
        b[11] == 0xff) {
        return "::ffff:" + to_string(Ipv4Address::from_bytes(std::span(b).subspan(12)));
    }
    // The longest run of two or more zero groups (the first of equal runs)
    // becomes "::"; groups are lowercase hex without leading zeros (RFC 5952,
    // section 4).
    std::size_t best_start = 8;
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address.group(i) != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address.group(j) == 0) {
            ++j;
        }
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        out += fmt::format("{:x}", address.group(i));
    }
    return out;
}

std::string to_string(const IpAddress& address) {
    if (const Ipv4Address* v4 = address.ipv4()) {
        return to_string(*v4);
    }
    return to_string(*address.ipv6());
}

std::string debug_form(const IpAddress& address) {
    return platform::diag::tuple(address.is_ipv4() ? "Ipv4" : "Ipv6", to_string(address));
}

void ip_version_mismatch(const IpAddress& src, const IpAddress& dst) {
    invariant_failed(fmt::format("IP version mismatch: src={} dst={}", debug_form(src), debug_form(dst)));
}

IpCidr::IpCidr(IpAddress address, std::uint8_t prefix_len) : address_(address), prefix_len_(prefix_len) {
    if (address.is_ipv4() && prefix_len > 32) {
        invariant_failed("assertion failed: prefix_len <= 32");
    }
    if (address.is_ipv6() && prefix_len > 128) {
        invariant_failed("assertion failed: prefix_len <= 128");
    }
}

bool IpCidr::contains(const IpAddress& address) const {
    if (address.version() != address_.version()) {
        return false;
    }
    return leading_bits_equal(address_.bytes(), address.bytes(), prefix_len_);
}

std::optional<Ipv4Address> IpCidr::broadcast() const {
    const Ipv4Address* v4 = address_.ipv4();
    if (v4 == nullptr || prefix_len_ >= 31) {
        return std::nullopt;
    }
    return Ipv4Address::from_u32(v4->to_u32() | (0xffffffffu >> prefix_len_));
}

std::string to_string(const IpEndpoint& endpoint) {
    return fmt::format("{}:{}", to_string(endpoint.address), endpoint.port);
}

std::string to_bracketed_string(const IpEndpoint& endpoint) {
    if (endpoint.address.is_ipv6()) return fmt::format("[{}]:{}", to_string(endpoint.address), endpoint.port);
    return to_string(endpoint);
}

std::string to_string(const IpListenEndpoint& endpoint) {
    if (!endpoint.address) {
        return fmt::format("*:{}", endpoint.port);
    }
    return fmt::format("{}:{}", to_string(*endpoint.address), endpoint.port);
}

}  // namespace korvane::tcpip::ip_wire
