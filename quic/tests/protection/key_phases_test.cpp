/*
 * Follows the 1-RTT key phases through local and peer key updates, and checks the HMAC key behind
 * stateless reset tokens. The phase object holds current and next keys, plus the previous ones
 * after an update until they are discarded. Fake keys suffice for this, because the phases depend
 * on key limits, packet numbers and call order. The reset tests use a real HmacKey.
 */
#include <gtest/gtest.h>

#include "quic/config/endpoint_settings.hpp"
#include "quic/protection/key_phases.hpp"

namespace korvane::quic {
namespace {

// A key that only reports its limits; enough to follow the phases.
class FakeKey final : public PacketKey {
public:
    explicit FakeKey(std::uint64_t confidentiality_limit) : limit_(confidentiality_limit) {}
    void encrypt_packet(std::uint64_t, std::span<std::uint8_t>, std::size_t) const override {}
    // Reports success without touching the payload; the phase tests open no packets.
    std::expected<void, CryptoError> decrypt_packet(std::uint64_t, std::span<const std::uint8_t>,
                                                    PacketBytes&) const override {
        return {};
    }
    std::size_t packet_tag_length() const override { return 16; }
    // After a rotation the phase length is worked out from this limit.
    std::uint64_t packet_confidentiality_limit() const override { return limit_; }
    std::uint64_t packet_integrity_limit() const override { return 1u << 20; }

private:
    std::uint64_t limit_;
};

// Gives both directions the same limit. The default of 2^23 packets is the one AES-GCM keys have.
PacketKeyPair pair(std::uint64_t limit = std::uint64_t{1} << 23) {
    return PacketKeyPair{std::make_unique<FakeKey>(limit), std::make_unique<FakeKey>(limit)};
}

const Instant kT = Instant::from_origin(Duration::from_secs(5));

TEST(OneRttKeyPhases, LocalUpdateLifecycle) {
    OneRttKeyPhases phases(pair(), pair(), 50);
    // The 50 given to the constructor is the length of the first phase, and an update falls due
    // once that count is reached.
    EXPECT_FALSE(phases.routine_update_due(49));
    EXPECT_TRUE(phases.routine_update_due(50));

    int asked = 0;
    // Counts how often new keys are requested, so the test can show that a refused update leaves
    // the key source alone. An extra request would put the secrets one step ahead.
    auto next_keys = [&asked] {
        ++asked;
        return pair();
    };
    // Not before the handshake is confirmed; the session is not asked.
    EXPECT_EQ(phases.request_update(false, next_keys), KeyUpdateRequest::IgnoredIllegalState);
    EXPECT_EQ(asked, 0);

    // Remembers the address before the update moves the key, to prove that the next pair becomes
    // current and the newly made pair takes its place.
    const PacketKey* was_next = phases.next().local.get();
    EXPECT_EQ(phases.request_update(true, next_keys), KeyUpdateRequest::Started);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(phases.key_phase());
    EXPECT_EQ(phases.current().local.get(), was_next);
    EXPECT_EQ(phases.key_phase_size(), (std::uint64_t{1} << 23) - kRoutineUpdateMargin);
    ASSERT_TRUE(phases.previous());
    // The old phase has no end until the peer's first packet under the new keys arrives.
    EXPECT_FALSE(phases.previous()->end);
    EXPECT_EQ(phases.request_update(true, next_keys), KeyUpdateRequest::IgnoredRedundant);
    EXPECT_EQ(asked, 1);

    // Until the peer answers, old-phase packets open with the previous keys.
    EXPECT_EQ(phases.remote_key_for(false, 5), RemoteKeyChoice::Previous);
    EXPECT_EQ(phases.remote_key_for(true, 5), RemoteKeyChoice::Current);
    // True for the first packet of the new phase, which fixes the end at 100; later packets leave
    // it there.
    EXPECT_TRUE(phases.on_current_phase_packet({100, kT}));
    EXPECT_FALSE(phases.on_current_phase_packet({101, kT}));
    EXPECT_EQ(phases.previous()->end->packet_number, 100u);
    EXPECT_EQ(phases.remote_key_for(false, 99), RemoteKeyChoice::Previous);  // reordered old packet
    // The phase bit has two values, so false may mean the old phase or the one to come. The end
    // decides: 99 is a late old packet, 100 is not.
    EXPECT_EQ(phases.remote_key_for(false, 100), RemoteKeyChoice::Next);     // the peer's next update

    phases.discard_previous();
    EXPECT_EQ(phases.remote_key_for(false, 5), RemoteKeyChoice::Next);
    EXPECT_EQ(phases.request_update(true, next_keys), KeyUpdateRequest::Started);
    EXPECT_FALSE(phases.key_phase());
}

TEST(OneRttKeyPhases, PeerUpdate) {
    OneRttKeyPhases phases(pair(), pair(), 500);
    // The packet must be newer than the highest number received so far, or a reordered packet
    // could pass for an update. Without any received number, 0 will do.
    EXPECT_TRUE(phases.peer_update_allowed(11, 10));
    EXPECT_FALSE(phases.peer_update_allowed(10, 10));
    EXPECT_TRUE(phases.peer_update_allowed(0, std::nullopt));

    phases.rotate(pair(), PhaseEnd{11, kT}, true);
    EXPECT_TRUE(phases.key_phase());
    // A second update before we answered is not allowed.
    EXPECT_FALSE(phases.peer_update_allowed(20, 11));
    phases.on_packet_sent();
    EXPECT_TRUE(phases.peer_update_allowed(20, 11));
}

TEST(OneRttKeyPhases, SmallConfidentialityLimitGivesEmptyPhases) {
    OneRttKeyPhases phases(pair(5000), pair(5000), 20);
    phases.rotate(pair(5000), std::nullopt, false);
    // 5000 lies within the margin, so the length stops at zero instead of wrapping round to a huge
    // unsigned number.
    EXPECT_EQ(phases.key_phase_size(), 0u);
    EXPECT_TRUE(phases.routine_update_due(0));
    // Every packet asks for an update; each is refused while the previous
    // keys are held.
    EXPECT_EQ(phases.request_update(true, [] { return pair(5000); }), KeyUpdateRequest::IgnoredRedundant);
}

TEST(ResetKey, SignVerifyAndTokens) {
    const std::uint8_t secret[64] = {7};
    HmacKey key(secret);
    const std::uint8_t data[] = {1, 2, 3};
    const auto signature = key.sign(data);
    EXPECT_EQ(key.signature_length(), 32u);
    EXPECT_TRUE(key.verify(data, signature));
    auto wrong = signature;
    wrong[31] ^= 1;
    EXPECT_EQ(key.verify(data, wrong).error(), CryptoError{});
    // A correct but shortened signature must fail too.
    EXPECT_FALSE(key.verify(data, std::span(signature).first(16)));

    const ConnectionId a(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
    const ConnectionId b(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 9});
    EXPECT_EQ(compute_reset_token(key, a), compute_reset_token(key, a));
    EXPECT_NE(compute_reset_token(key, a), compute_reset_token(key, b));
    const ResetToken token = compute_reset_token(key, a);
    const auto full = key.sign(a.bytes());
    // The token is the leading part of the HMAC over the connection id, so an endpoint that lost
    // its state can compute it again from the key.
    EXPECT_TRUE(std::equal(token.bytes.begin(), token.bytes.end(), full.begin()));
}

}  // namespace
}  // namespace korvane::quic
