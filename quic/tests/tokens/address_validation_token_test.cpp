/*
 * Tests how address validation tokens are sealed, parsed and checked. A payload is sealed under a
 * key derived from a salt, the salt is appended, and check_incoming_token later opens the result
 * against the sender's address, the clock and the replay log. Retry tokens that open but do not
 * fit give an error, whereas unusable address tokens and unreadable ones merely leave the client
 * unvalidated.
 */
#include <gtest/gtest.h>

#include "quic/tokens/address_validation_token.hpp"
#include "support/hex.hpp"
#include "support/test_token_key.hpp"

namespace korvane::quic {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// Negative values give times before the epoch, which the layout test relies on.
WallTime at_secs(std::int64_t s) {
    return WallTime{} + std::chrono::seconds(s);
}

ConnectionId id_of(std::string_view hex) {
    const auto bytes = test::from_hex(hex);
    return ConnectionId(bytes);
}

// Each test gets its own key, clock and replay log, so a token used in one cannot count as
// replayed in another.
class AddressValidationTokens : public ::testing::Test {
protected:
    AddressValidationTokens() {
        settings.token_sealing_key = key;
        settings.token_replay_log = std::make_shared<test::RememberingReplayLog>();
        // The clock is shared, not copied: a test that sets clock->now_ changes the time the next
        // check sees.
        settings.token_clock = clock;
        settings.retry_token_validity = Duration::from_secs(15);
        settings.address_token_validity = Duration::from_secs(3600);
        clock->now_ = at_secs(1'700'000'000);
    }

    // A fixed fill makes tokens reproducible; tests pass different values where two tokens must
    // differ.
    TokenSalt salt(std::uint8_t fill) const {
        TokenSalt s;
        s.fill(fill);
        return s;
    }

    // Wraps the token in an Initial header that carries dcid, so every test goes through the same
    // entry point as a received packet.
    std::expected<TokenCheck, InvalidRetryToken> check(std::span<const std::uint8_t> token, const udp::endpoint& from) {
        InitialHeader header;
        header.dst_cid = dcid;
        header.token = SharedBytes::copy_of(token);
        return check_incoming_token(header, settings, from);
    }

    std::shared_ptr<test::HashedTokenKey> key = std::make_shared<test::HashedTokenKey>(7);
    std::shared_ptr<test::SettableClock> clock = std::make_shared<test::SettableClock>();
    TokenValidationSettings settings;
    ConnectionId dcid = id_of("0102030405060708");
    udp::endpoint client{make_address("192.0.2.10"), 4433};
};

TEST_F(AddressValidationTokens, PlaintextLayoutsAreExact) {
    // Seal with an AEAD that appends nothing, so the plaintext is visible.
    struct Clear final : TokenAead {
        bool seal(std::vector<std::uint8_t>&, std::span<const std::uint8_t>) override { return true; }
        std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> b, std::span<const std::uint8_t>) override {
            return b;
        }
    };
    // Ignores the salt when deriving, yet the salt is still appended to the token and appears at
    // the end of the expected bytes.
    struct ClearKey final : TokenSealingKey {
        std::unique_ptr<TokenAead> derive(const TokenSalt&) const override { return std::make_unique<Clear>(); }
    };
    const ClearKey clear;
    const auto retry =
        seal_address_token(RetryTokenPayload{udp::endpoint(make_address("192.0.2.10"), 0x1151), id_of("aabbcc"),
                                             at_secs(0x01020304) + std::chrono::milliseconds(999)},
                           salt(0xee), clear);
    // In order: kind 00, family 00, four address bytes, port 1151, id length 03, the id, eight
    // bytes of seconds and the 16 salt bytes. The 999 milliseconds are dropped.
    EXPECT_EQ(test::to_hex(retry), "0000c000020a115103aabbcc0000000001020304" + std::string(32, 'e'));
    const auto address =
        seal_address_token(AddressTokenPayload{make_address("2001:db8::1"), at_secs(-5)}, salt(0x11), clear);
    // Kind 01, family 01 with 16 address bytes, then the time and salt. There is no port. Five
    // seconds before the epoch is written as zero, not as a wrapped unsigned number.
    EXPECT_EQ(test::to_hex(address),
              "010120010db8000000000000000000000001" + std::string(16, '0') + std::string(32, '1'));
}

TEST_F(AddressValidationTokens, RetryTokenBindsAddressPortAndTime) {
    const ConnectionId original = id_of("11223344556677889900");
    const auto token = seal_address_token(RetryTokenPayload{client, original, clock->now_}, salt(1), *key);
    struct Case {
        const char* name;
        udp::endpoint from;
        std::int64_t elapsed;
        bool valid;
    };
    // The limit is inclusive: with 15 seconds of validity, age 15 passes and 16 fails. An
    // IPv4-mapped address does not count as its IPv4 form. The same token passes in the first two
    // cases, so accepting a retry token does not use it up.
    const Case cases[] = {
        {"same address", client, 0, true},
        {"validity ends exactly now", client, 15, true},
        {"one second stale", client, 16, false},
        {"other port", udp::endpoint(client.address(), 4434), 0, false},
        {"other address", udp::endpoint(make_address("192.0.2.11"), 4433), 0, false},
        {"IPv4-mapped IPv6", udp::endpoint(make_address("::ffff:192.0.2.10"), 4433), 0, false},
    };
    // Kept because the loop moves the clock; each case counts from the issue time, not from the
    // case before it.
    const WallTime issued = clock->now_;
    for (const Case& c : cases) {
        clock->now_ = issued + std::chrono::seconds(c.elapsed);
        const auto result = check(token, c.from);
        if (c.valid) {
            ASSERT_TRUE(result.has_value()) << c.name;
            // The header's current id comes first and the original id recovered from the token
            // second.
            EXPECT_EQ(*result, (TokenCheck{dcid, original, true})) << c.name;
        } else {
            EXPECT_EQ(result, std::unexpected(InvalidRetryToken{})) << c.name;
        }
    }
}

TEST_F(AddressValidationTokens, AddressTokenBindsTheIpOnlyAndIsUsedOnce) {
    const auto token = seal_address_token(AddressTokenPayload{client.address(), clock->now_}, salt(2), *key);
    const TokenCheck unvalidated{std::nullopt, dcid, false};
    // The order of these three checks matters. The wrong address must not use the token up, or the
    // next check, from the right address and another port, would fail; that success is what makes
    // the third a replay.
    EXPECT_EQ(check(token, udp::endpoint(make_address("192.0.2.11"), 4433)), unvalidated);
    EXPECT_EQ(check(token, udp::endpoint(client.address(), 9999)), (TokenCheck{std::nullopt, dcid, true}));
    EXPECT_EQ(check(token, client), unvalidated);  // replayed

    // A new salt sets this token apart from the one already used, so its refusal comes from its
    // age of 3601 seconds against 3600, not from the replay log.
    const auto stale = seal_address_token(AddressTokenPayload{client.address(), clock->now_}, salt(3), *key);
    clock->now_ += std::chrono::seconds(3601);
    EXPECT_EQ(check(stale, client), unvalidated);
}

TEST_F(AddressValidationTokens, UnreadableTokensAreIgnored) {
    const TokenCheck unvalidated{std::nullopt, dcid, false};
    auto good = seal_address_token(RetryTokenPayload{client, dcid, clock->now_}, salt(4), *key);

    auto tampered = good;
    tampered[0] ^= 1;
    auto wrong_key = seal_address_token(RetryTokenPayload{client, dcid, clock->now_}, salt(4), test::HashedTokenKey(8));

    // A valid AEAD around a plaintext with one byte after the issue time.
    std::vector<std::uint8_t> trailing = test::from_hex(
        "01"
        "00"
        "c000020a"
        "0000000065000000"
        "00");
    // The token is put together by hand because the sealing function only writes proper payloads.
    // The salt used for the derivation must also be the one appended, or the token would fail to
    // open before its contents were looked at.
    auto aead = key->derive(salt(5));
    ASSERT_TRUE(aead->seal(trailing, {}));
    const TokenSalt s5 = salt(5);
    trailing.insert(trailing.end(), s5.begin(), s5.end());

    std::vector<std::uint8_t> unknown_kind = test::from_hex(
        "02"
        "00"
        "c000020a"
        "0000000065000000");
    aead = key->derive(salt(6));
    ASSERT_TRUE(aead->seal(unknown_kind, {}));
    const TokenSalt s6 = salt(6);
    unknown_kind.insert(unknown_kind.end(), s6.begin(), s6.end());

    // Sixteen bytes are a salt with nothing sealed in front of it, and fifteen are too few even
    // for the salt.
    const std::vector<std::uint8_t> salt_only(16, 0x42);
    const std::vector<std::uint8_t> short_token(15, 0x42);
    using Token = const std::vector<std::uint8_t>*;
    for (const Token token : {Token{&tampered}, Token{&wrong_key}, Token{&trailing}, Token{&unknown_kind},
                              Token{&salt_only}, Token{&short_token}}) {
        EXPECT_EQ(check(*token, client), unvalidated) << test::to_hex(*token);
    }
    EXPECT_EQ(check({}, client), unvalidated);
}

// Calls the parser on bare plaintext, with no key or salt, so each length and field limit can be
// hit directly. The shortest readable input is an IPv4 address token: 1 + 1 + 4 + 8 = 14 bytes.
TEST(TokenPayloadParsing, LengthAndFieldBounds) {
    struct Case {
        const char* hex;
        bool readable;
    };
    const Case cases[] = {
        {"01"
         "00"
         "c000020a"
         "0000000000000001",
         true},
        {"01"
         "00"
         "c000020a"
         "00000000000001",
         false},  // issue time short
        {"01"
         "02"
         "c000020a"
         "0000000000000001",
         false},  // unknown family
        {"00"
         "00"
         "c000020a"
         "1151"
         "00"
         "0000000000000001",
         true},
        {"00"
         "00"
         "c000020a"
         "1151"
         "15"
         "0000000000000001",
         false},  // id longer than 20
        {"00"
         "00"
         "c000020a"
         "1151"
         "02"
         "aa"
         "0000000000000001",
         false},
        // Issue times beyond what wall-clock time can hold (about 2262)
        // make the token unreadable; only our own sealed tokens open, but
        // their bytes are still the peer's.
        {"01"
         "00"
         "01020304"
         "0000000225c17d04",
         true},
        {"01"
         "00"
         "01020304"
         "0000000225c17d05",
         false},
        {"01"
         "00"
         "01020304"
         "ffffffffffffffff",
         false},
        {"", false},
    };
    // The boundary pair among the cases is 0x225c17d04 = 9223372036 seconds, the last whole second
    // that fits in a signed 64-bit count of nanoseconds, and the value one above it, which must be
    // rejected instead of overflowing.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_token_payload(test::from_hex(c.hex)).has_value(), c.readable) << c.hex;
    }
}

}  // namespace
}  // namespace korvane::quic
