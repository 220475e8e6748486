// What the tests of the connection and endpoint drivers share: our client's
// settings for the test relay (its ALPN list, any certificate accepted), a
// loopback UDP socket for the endpoint, and the relay's address in Asio's
// form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quic/config/endpoint_settings.hpp"
#include "quic/config/transport_config.hpp"
#include "quic/endpoint/client_settings.hpp"
#include "testbed/net/address.hpp"

namespace korvane::quic::test {

ClientSettings relay_client_settings(std::shared_ptr<const TransportConfig> transport = nullptr);
std::shared_ptr<const EndpointSettings> client_endpoint_settings();
// A non-blocking UDP socket bound to port 0 of the IPv4 (or IPv6) loopback.
int loopback_udp_socket(bool ipv6 = false);
asio::ip::udp::endpoint asio_address(const testbed::net::SocketAddress& address);
// `size` bytes of the testbed's pattern.
std::vector<std::uint8_t> pattern_bytes(std::size_t size);

}  // namespace korvane::quic::test
