/*
 * Drives the sending side of a connection directly: starting packets with begin_packet, recording
 * them with finish_and_track_packet and refilling the pacer with refresh_pacing_model. Counters
 * such as sent_with_keys are set just short of or past a threshold first, so a single packet shows
 * what happens there instead of thousands. The key tests check that a connection closes or changes
 * keys in time, and the tracking test that an ACK-only packet leaves congestion state alone. The
 * pacing tests share two helpers, one building a client with a fixed rate and one spending its
 * tokens and reporting whether they came back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quic/connection/connection_admission.hpp"
#include "quic/protection/key_schedule.hpp"
#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"
#include "support/recording_controller.hpp"

namespace korvane::quic {
namespace {

using test::kStart;

// A real key that claims a small confidentiality limit.
class LimitedKey final : public PacketKey {
public:
    // Takes ownership of the wrapped key and forwards to it, replacing just the confidentiality
    // limit, so packets are still really encrypted.
    LimitedKey(std::unique_ptr<PacketKey> inner, std::uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}
    void encrypt_packet(std::uint64_t pn, std::span<std::uint8_t> packet, std::size_t header_len) const override {
        inner_->encrypt_packet(pn, packet, header_len);
    }
    std::expected<void, CryptoError> decrypt_packet(std::uint64_t pn, std::span<const std::uint8_t> header,
                                                    PacketBytes& payload) const override {
        return inner_->decrypt_packet(pn, header, payload);
    }
    std::size_t packet_tag_length() const override { return inner_->packet_tag_length(); }
    std::uint64_t packet_confidentiality_limit() const override { return limit_; }
    std::uint64_t packet_integrity_limit() const override { return inner_->packet_integrity_limit(); }

private:
    std::unique_ptr<PacketKey> inner_;
    std::uint64_t limit_;
};

TEST(PacketBuilder, InitialConfidentialityLimitClosesAtTheLimitAndKillsBeyondIt) {
    auto conn = test::client_connection();
    auto& initial = conn->space(PacketNumberSpace::Initial);
    // The old key is moved into the wrapper before the wrapper is assigned to the same slot, so
    // the slot is not destroyed while still in use.
    initial.keys->packet.local = std::make_unique<LimitedKey>(std::move(initial.keys->packet.local), 5);

    // With four packets sent and a limit of 5, the next packet is the fifth and reaches the limit
    // exactly.
    initial.sent_with_keys = 4;
    OutputBuffer buf;
    auto builder = conn->begin_packet(kStart, PacketNumberSpace::Initial, test::cid(0xd1), buf, 1200, 0, true);
    EXPECT_TRUE(builder) << "the packet at the limit is still sent";
    // The connection closes on reaching the limit, not after it, which leaves the close itself
    // able to be sent.
    ASSERT_TRUE(std::holds_alternative<Closing>(conn->state()));
    const auto& reason = std::get<ConnectionClose>(std::get<Closing>(conn->state()).reason);
    EXPECT_EQ(reason.error_code, TransportErrorCode::AEAD_LIMIT_REACHED);
    EXPECT_EQ(reason.reason.as_chars(), "confidentiality limit reached");

    auto beyond = test::client_connection();
    auto& space = beyond->space(PacketNumberSpace::Initial);
    space.keys->packet.local = std::make_unique<LimitedKey>(std::move(space.keys->packet.local), 5);
    // Already past the limit of 5, so no packet may be encrypted with this key, not even one
    // carrying a close. The connection goes straight to drained, and the application learns the
    // reason from the event.
    space.sent_with_keys = 6;
    OutputBuffer other;
    EXPECT_FALSE(beyond->begin_packet(kStart, PacketNumberSpace::Initial, test::cid(0xd1), other, 1200, 0, true));
    EXPECT_TRUE(beyond->is_drained());
    auto event = beyond->poll_application_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<ConnectionTerminated>(*event).error.to_string(),
              "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm: "
              "confidentiality limit reached");
}

// A client with 1-RTT keys and the next pair ready. Both directions of that pair use the same
// secret, which is enough because these tests build packets and do not open any.
class KeyUpdates : public ::testing::Test {
protected:
    KeyUpdates() {
        conn = test::client_connection();
        std::array<std::uint8_t, 32> local{}, remote{}, next{};
        local.fill(1);
        remote.fill(2);
        next.fill(3);
        conn->install_one_rtt_keys(keys_from_secrets(AeadAlgorithm::Aes128Gcm, local, remote),
                                   PacketKeyPair{make_packet_key(AeadAlgorithm::Aes128Gcm, next),
                                                 make_packet_key(AeadAlgorithm::Aes128Gcm, next)});
        conn->set_state(Established{});
        // Puts the count at the size of a key phase, so the next packet built is due for a routine
        // update.
        conn->space(PacketNumberSpace::Data).sent_with_keys = conn->key_phase_size();
    }

    // The buffer is thrown away: the tests look at what starting a packet does to the connection's
    // keys and counters.
    void build_one() {
        OutputBuffer buf;
        ASSERT_TRUE(conn->begin_packet(kStart, PacketNumberSpace::Data, test::cid(0xd1), buf, 1200, 0, true));
    }

    std::unique_ptr<QuicConnection> conn;
};

TEST_F(KeyUpdates, RoutineUpdateWaitsForTheConfirmedHandshake) {
    build_one();
    // The update was due but had to wait, as the handshake was not confirmed. The count stays
    // high, so the next packet after confirmation makes the change.
    EXPECT_FALSE(conn->one_rtt_keys()->key_phase());

    conn->set_handshake_confirmed();
    build_one();
    EXPECT_TRUE(conn->one_rtt_keys()->key_phase());
    EXPECT_TRUE(conn->one_rtt_keys()->previous().has_value());
    // The packet just built is the first of the new phase.
    EXPECT_EQ(conn->space(PacketNumberSpace::Data).sent_with_keys, 1u);
}

TEST_F(KeyUpdates, SecondUpdateIsRefusedWhileThePreviousKeysAreHeld) {
    test::CaptureTrace trace;
    conn->set_handshake_confirmed();
    build_one();
    conn->request_key_update();
    // Still true: a second update would have flipped the phase bit back to false and replaced the
    // previous keys while they were still held.
    EXPECT_TRUE(conn->one_rtt_keys()->key_phase());
    const auto messages = trace.messages();
    EXPECT_NE(std::ranges::find(messages, "ignoring redundant forced key update"), messages.end());
}

TEST(PacketBuilder, UnpaddedAckOnlyPacketCountsNothing) {
    auto log = std::make_shared<test::ControllerLog>();
    auto config = test::test_transport_config();
    config->congestion_controller_factory = std::make_shared<test::RecordingFactory>(log);
    auto conn = test::client_connection(config);
    OutputBuffer buf;
    auto builder = conn->begin_packet(kStart, PacketNumberSpace::Initial, test::cid(0xd1), buf, 1200, 0, false);
    ASSERT_TRUE(builder);
    buf.insert(buf.end(), 30, 0x01);  // enough frame bytes that no padding is needed
    // Empty contents, in a packet begun with false as the last argument, make it count as not
    // ack-eliciting, whatever the filler bytes are.
    conn->finish_and_track_packet(*builder, kStart, PacketContents{}, buf);
    const auto& record = conn->space(PacketNumberSpace::Initial).sent_packets.at(0);
    // The packet is recorded under its number but with size 0, so its later acknowledgement or
    // loss takes nothing off the bytes in flight.
    EXPECT_EQ(record.size, 0u);
    EXPECT_EQ(conn->path().in_flight.bytes, 0u);
    EXPECT_FALSE(conn->timers().get(ConnectionTimer::LossDetection));
    EXPECT_TRUE(log->calls.empty());
}

// A client past its Initial keys whose controller paces at a fixed rate.
std::unique_ptr<QuicConnection> rated_client() {
    auto config = test::test_transport_config();
    config->congestion_controller_factory =
        std::make_shared<test::RecordingFactory>(std::make_shared<test::ControllerLog>(), 1'000'000);
    auto conn = test::client_connection(config);
    conn->drop_packet_space_keys(kStart, PacketNumberSpace::Initial);
    return conn;
}

// Adopts the rate, spends every token, then refreshes again later: whether
// the bucket refilled.
bool refills_after_spending(QuicConnection& conn) {
    conn.refresh_pacing_model(kStart);
    // Far more than the bucket holds; the check below confirms that the charge stops at zero
    // tokens.
    conn.path().pacer.charge_sent_packet(1'000'000);
    EXPECT_EQ(conn.path().pacer.tokens(), 0u);
    conn.refresh_pacing_model(kStart + Duration::from_millis(40));
    return conn.path().pacer.tokens() > 0;
}

TEST(PacingRefresh, IdleConnectionWithARateRefillsTokensBusyOneDoesNot) {
    for (const bool busy : {false, true}) {
        auto conn = rated_client();
        // Frames waiting in a space cannot be sent without keys for it, so the Handshake space
        // gets keys as well as a pending PING and HANDSHAKE_DONE. Which keys they are does not
        // matter, since no packet is built.
        if (busy) {
            conn->space(PacketNumberSpace::Handshake).keys =
                derive_initial_keys(QuicFlavour::V1, test::cid(1), EndpointSide::Client);
            conn->space(PacketNumberSpace::Handshake).ping_pending = true;
            conn->space(PacketNumberSpace::Handshake).pending.handshake_done = true;
        }
        EXPECT_EQ(refills_after_spending(*conn), !busy) << busy;
    }
}

TEST(PacingRefresh, AWriterWaitingForPacingCreditKeepsTheIdleBucketFromRefilling) {
    for (const bool admission_on : {false, true}) {
        auto conn = rated_client();
        // Asking for the state is the one difference between the two runs, and it is what turns
        // pacing admission on. With it on, the waiting writer makes the connection count as busy;
        // with it off, the same entry does not hold back the refill.
        if (admission_on) {
            ASSERT_TRUE(pacing_admission_state(*conn, conn->stream_hooks()));
        }
        // A writer refused for pacing credit alone carries weight 1.
        conn->streams().blocked_writers().insert(0, 1);
        EXPECT_EQ(refills_after_spending(*conn), !admission_on) << admission_on;
    }
}

}  // namespace
}  // namespace korvane::quic
