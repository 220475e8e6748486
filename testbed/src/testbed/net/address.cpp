/*
 * Wraps sockaddr_storage so that IPv4 and IPv6 addresses can be parsed, copied, compared, hashed
 * and printed alike. Other addresses are built through from, which copies a system address and its
 * length; the rest branch on the stored family. Ports are in host order in the interface and in
 * network order in the storage.
 */
#include "testbed/net/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>

namespace korvane::testbed::net {

std::optional<SocketAddress> SocketAddress::parse(std::string_view ip, std::uint16_t port) {
    // inet_pton needs a terminated string, which a string_view doesn't promise.
    const std::string text(ip);
    sockaddr_in v4{};
    // A result of 1 means the text was valid; anything else moves on to IPv6.
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return from(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return from(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    return std::nullopt;
}

SocketAddress SocketAddress::loopback_v4(std::uint16_t port) {
    // The literal always parses, so the optional can be dereferenced unchecked.
    return *parse("127.0.0.1", port);
}

SocketAddress SocketAddress::loopback_v6(std::uint16_t port) {
    return *parse("::1", port);
}

SocketAddress SocketAddress::any(int family, std::uint16_t port) {
    // Every family but AF_INET6 gets the IPv4 wildcard.
    return *parse(family == AF_INET6 ? "::" : "0.0.0.0", port);
}

SocketAddress SocketAddress::from(const sockaddr* address, socklen_t size) {
    SocketAddress out;
    // Keeps the copy within the storage; bytes past a shorter address stay zero.
    if (size > static_cast<socklen_t>(sizeof out.storage_)) {
        size = sizeof out.storage_;
    }
    std::memcpy(&out.storage_, address, size);
    out.size_ = size;
    return out;
}

std::uint16_t SocketAddress::port() const {
    if (family() == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    }
    if (family() == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    }
    return 0;
}

// Leaves this address as it is; without an IP family the copy comes back unchanged.
SocketAddress SocketAddress::with_port(std::uint16_t port) const {
    SocketAddress out = *this;
    if (family() == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&out.storage_)->sin_port = htons(port);
    } else if (family() == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&out.storage_)->sin6_port = htons(port);
    }
    return out;
}

std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port());
    }
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
        // The brackets keep the port's colon apart from those of the IPv6 address.
        std::string out = "[";
        out += text;
        out += "]:";
        out += std::to_string(port());
        return out;
    }
    return "(no address)";
}

// Compares family, port and IP address rather than raw storage, so padding, IPv6 flow information
// and scope id play no part.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
    if (a.family() != b.family() || a.port() != b.port()) {
        return false;
    }
    if (a.family() == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(&a.storage_)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&b.storage_)->sin_addr.s_addr;
    }
    if (a.family() == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage_)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&b.storage_)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    // Neither is an IP address here; two empty ones are equal.
    return a.size_ == b.size_;
}

// Uses only fields that equality compares, so equal addresses hash alike. A new field here must be
// compared there too.
std::size_t SocketAddress::hash() const {
    std::size_t h = std::hash<int>{}(family()) * 31 + port();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&storage_);
    std::size_t from = 0;
    std::size_t to = 0;
    if (family() == AF_INET) {
        from = offsetof(sockaddr_in, sin_addr);
        to = from + sizeof(in_addr);
    } else if (family() == AF_INET6) {
        from = offsetof(sockaddr_in6, sin6_addr);
        to = from + sizeof(in6_addr);
    }
    // Without an IP family both bounds are 0 and no bytes are mixed in.
    for (std::size_t i = from; i < to; ++i) {
        h = h * 131 + bytes[i];
    }
    return h;
}

}  // namespace korvane::testbed::net
