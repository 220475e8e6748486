// Address-validation tokens: the plaintext reader that runs once a token
// opened under the server's key, and the whole check of an Initial's token
// (salt, AEAD, payload, address, age, replay). A readable plaintext is also
// sealed under the test key and checked as a real token would be.
#include "harness/fuzz_seeds.hpp"
#include "quic/tokens/address_validation_token.hpp"
#include "support/test_token_key.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::quic;
    return {
        // Address token: IPv4 family, 192.0.2.10, issue time.
        Input{0x01, 0x00, 0xc0, 0x00, 0x02, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xf1, 0x00},
        // Retry token: IPv6 family, port 4433, a 2-byte id, issue time.
        Input{0x00, 0x01, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,    0,    0,    0,    0,    0,   0,
              0,    1,    0x11, 0x51, 0x02, 0xaa, 0xbb, 0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xf1, 0x00},
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::quic;
    static const auto key = std::make_shared<test::HashedTokenKey>(7);
    static const auto clock = [] {
        auto c = std::make_shared<test::SettableClock>();
        c->now_ = WallTime{} + std::chrono::seconds(1'700'000'000);
        return c;
    }();
    TokenValidationSettings settings;
    settings.token_sealing_key = key;
    settings.token_replay_log = std::make_shared<test::RememberingReplayLog>();
    settings.token_clock = clock;
    settings.retry_token_validity = Duration::from_secs(15);
    settings.address_token_validity = Duration::from_secs(3600);
    const asio::ip::udp::endpoint client{asio::ip::make_address("192.0.2.10"), 4433};

    InitialHeader header;
    header.dst_cid = ConnectionId(std::vector<std::uint8_t>(8, 0xd1));
    header.token = SharedBytes::copy_of(std::span(data, size));
    (void)check_incoming_token(header, settings, client);

    const std::optional<TokenPayload> payload = parse_token_payload(std::span(data, size));
    if (!payload) return 0;
    TokenSalt salt{};
    for (std::size_t i = 0; i < salt.size() && i < size; ++i)
        salt[i] = data[i];
    header.token = SharedBytes::from_vector(seal_address_token(*payload, salt, *key));
    (void)check_incoming_token(header, settings, client);
    return 0;
}
