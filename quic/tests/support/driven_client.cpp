#include "support/driven_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "quic/tls/client_crypto_config.hpp"
#include "quic/tls/gnutls_session.hpp"
#include "support/endpoint_settings_fixture.hpp"
#include "testbed/client/ngtcp2_client.hpp"
#include "testbed/protocol/pattern.hpp"

namespace korvane::quic::test {

ClientSettings relay_client_settings(std::shared_ptr<const TransportConfig> transport) {
    TlsSessionSettings tls;
    tls.alpn_protocols = testbed::client::session_alpn_list();
    tls.credentials = std::make_shared<TlsCredentials>();
    tls.verifier = accept_any_certificate();
    auto crypto = new_quic_client_crypto_config(tls);
    EXPECT_TRUE(crypto);
    ClientSettings settings(*crypto);
    if (transport) settings.transport = std::move(transport);
    return settings;
}

std::shared_ptr<const EndpointSettings> client_endpoint_settings() {
    return endpoint_test_settings();
}

int loopback_udp_socket(bool ipv6) {
    const auto local = ipv6 ? testbed::net::SocketAddress::loopback_v6() : testbed::net::SocketAddress::loopback_v4();
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, local.data(), local.size()), 0);
    return fd;
}

asio::ip::udp::endpoint asio_address(const testbed::net::SocketAddress& address) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), address.data(), address.size());
    endpoint.resize(address.size());
    return endpoint;
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    testbed::protocol::fill_pattern(0, bytes);
    return bytes;
}

}  // namespace korvane::quic::test
