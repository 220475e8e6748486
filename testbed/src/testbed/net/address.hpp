// A UDP socket address (IPv4 or IPv6) held in system form, for the sockets,
// the relay's connection table and the proxy's flows.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::testbed::net {

class SocketAddress {
public:
    SocketAddress() = default;
    // An address from its text ("127.0.0.1", "::1") and a port; none when
    // the text is not an IP address.
    static std::optional<SocketAddress> parse(std::string_view ip, std::uint16_t port);
    static SocketAddress loopback_v4(std::uint16_t port = 0);
    static SocketAddress loopback_v6(std::uint16_t port = 0);
    // The wildcard address of `family` (AF_INET or AF_INET6).
    static SocketAddress any(int family, std::uint16_t port = 0);
    static SocketAddress from(const sockaddr* address, socklen_t size);

    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage_); }
    socklen_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int family() const { return storage_.ss_family; }
    std::uint16_t port() const;
    SocketAddress with_port(std::uint16_t port) const;
    // "127.0.0.1:4433", "[::1]:4433".
    std::string to_string() const;

    friend bool operator==(const SocketAddress& a, const SocketAddress& b);
    std::size_t hash() const;

private:
    sockaddr_storage storage_{};
    socklen_t size_ = 0;
};

struct SocketAddressHash {
    std::size_t operator()(const SocketAddress& address) const { return address.hash(); }
};

}  // namespace korvane::testbed::net
