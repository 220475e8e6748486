// Builds endpoints and crafted datagrams for the endpoint's tests: settings
// with a fixed reset key, a GnuTLS client configuration, server settings
// with test token sealing, client Initial packets sealed with the real
// Initial keys, and the opening of an Initial CONNECTION_CLOSE answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quic/endpoint/endpoint.hpp"
#include "quic/frame/close_frame.hpp"
#include "support/endpoint_settings_fixture.hpp"
#include "support/test_token_key.hpp"

namespace korvane::quic::test {

// A client TLS configuration offering the relay ALPNs and accepting any
// certificate.
std::shared_ptr<const QuicClientCryptoConfig> test_client_crypto();

// Server Initial keys for every version this engine speaks.
class InitialKeysServerCrypto final : public ServerCrypto {
public:
    std::optional<Keys> initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const override;
};

struct TestServerSettings {
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<ServerSettings> settings;
};
TestServerSettings test_server_settings(std::size_t incoming_limit = 8, std::uint64_t buffer_limit = 4096,
                                        std::uint64_t total_limit = 1 << 20);

// A short-header datagram of `size` bytes to `dst_cid`; the bytes after the
// id are `fill`.
std::vector<std::uint8_t> short_datagram(const ConnectionId& dst_cid, std::size_t size, std::uint8_t fill = 0x11);

// A client's Initial packet carrying a PING, padded to `size` bytes and
// protected with the client's Initial keys for `dst_cid`; `reserved_bits`
// are set in the first byte before protection.
std::vector<std::uint8_t> client_initial(const ConnectionId& dst_cid, const ConnectionId& src_cid,
                                         std::vector<std::uint8_t> token = {}, std::size_t size = 1200,
                                         std::uint32_t version = 1, std::uint8_t reserved_bits = 0);

// An unprotected long header of the given type byte and version, padded
// with zeros to `size`.
std::vector<std::uint8_t> long_datagram(std::uint8_t first_byte, std::uint32_t version, const ConnectionId& dst_cid,
                                        const ConnectionId& src_cid, std::size_t size);

// Opens an Initial packet the endpoint sent to a client whose first
// destination id was `client_dst_cid`, and returns its packet header and
// the first frame (expected to be a transport close).
struct OpenedInitial {
    InitialHeader header;
    std::optional<ConnectionClose> close;
    std::size_t frames = 0;
};
std::optional<OpenedInitial> open_server_initial(std::span<const std::uint8_t> packet,
                                                 const ConnectionId& client_dst_cid);

}  // namespace korvane::quic::test
