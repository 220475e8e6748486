#include "support/live_receive_fixture.hpp"

#include <limits>

#include "corvat/network/receiver/messages/relay_frames.hpp"
#include "relay/crypto/secure_random.hpp"
#include "relay/wire/stream_batch.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::corvat::test {
namespace {

namespace receiver = network::receiver;

class RelayFramesTest : public LiveReceiveTest {
protected:
    RelayFramesTest() {
        auto [sender, receiver] = rt::mpsc::channel<live::LiveBatch>(16);
        stager_.emplace(std::move(sender));
        staged_.emplace(std::move(receiver));
    }

    // Enters the identity's current view on the connection.
    void register_on_connection(Local& local) {
        network::connection::RelayIdentityView view;
        view.connection = connection_->channel_view.connection;
        view.channel_identity = local.key;
        view.identity = local.identity;
        view.circuits = manager_->circuits;
        view.peer_sessions = local.registration;
        view.channel = std::make_shared<network::connection::IdentityChannel>();
        view.channel->download_pacing = local.context.download_pacing;
        connection_->identities->insert(local.key, view);
    }

    // What the owner sends the identity over its session: the envelope's
    // bytes as they reach the identity's relay connection.
    std::vector<std::uint8_t> envelope(Local& local, std::string_view text) {
        namespace session = relay::session;
        namespace wire = relay::wire;
        const std::vector<std::uint8_t> payload(text.begin(), text.end());
        auto sealed = relay::crypto::seal_with_session_cipher(local.sending->record().cipher, payload).value();
        auto block = wire::Block::create(0, std::vector<std::uint8_t>(32, 0), kCheapest, {{1, 2, 3}}, std::move(sealed),
                                         owner_.text());
        const std::atomic<bool> cancel{false};
        EXPECT_TRUE(wire::mine_block_proof(block, cancel));
        const auto encoded = wire::encode_block(block).value();
        const auto bytes = encoded.bytes();
        const auto sequence = local.sending->take_counter().value();
        const auto endpoint =
            session::session_endpoint_proof(*local.sending, sequence, relay::crypto::blake3_hash(bytes)).value();
        session::SessionProofFields hop{};
        hop.session_id.fill(0x5A);
        const std::vector<session::SessionProofFields> proofs{hop, endpoint};
        auto built = session::encode_session_envelope(owner_.text(), bytes, proofs, local.key, std::nullopt).value();
        const auto out = built.bytes();
        return {out.begin(), out.end()};
    }

    receiver::FrameReceive receive() {
        return receiver::FrameReceive{
            .manager = manager_,
            .relay_connection = connection_,
            .payload_key = nullptr,
            .trace = nullptr,
            .counters = &counters_,
            .staging = &*stager_,
        };
    }

    // Every batch the frames reached the stager in.
    std::vector<live::LiveBatch> staged() {
        std::vector<live::LiveBatch> out;
        while (auto batch = staged_->try_receive())
            out.push_back(std::move(*batch));
        return out;
    }

    std::vector<std::string> logs() {
        rt_.run_until_idle();
        return locals_.front()->listener->logs();
    }

    static std::string plaintext(const live::StagedFrame& frame) {
        const auto& bytes = frame.packet.opened.plaintext;
        return {bytes.begin(), bytes.end()};
    }

    std::shared_ptr<network::connection::RelayConnection> connection_ = unconnected_relay("127.0.0.1:7100");
    receiver::ReceiveCounters counters_;
    std::optional<live::LiveBatchSender> stager_;
    std::optional<rt::mpsc::Receiver<live::LiveBatch>> staged_;
};

TEST_F(RelayFramesTest, BatchWithABadSecondMemberStagesTheOthersInOneCall) {
    Local& a = add_local(1);
    register_on_connection(a);
    const auto first = envelope(a, "first");
    // A wire envelope, but no signed one: its data is no block.
    const std::vector<std::uint8_t> junk(300, 0x42);
    const std::string owner = owner_.text();
    const auto unsigned_envelope = relay::wire::build_wire_envelope({.pub_key = owner, .data = junk});
    const std::vector<std::uint8_t> garbled(unsigned_envelope.bytes().begin(), unsigned_envelope.bytes().end());
    const auto third = envelope(a, "third");
    const std::vector<std::span<const std::uint8_t>> members{first, garbled, third};
    const auto encoded = relay::wire::encode_stream_batch(members).value();
    const auto batch = relay::wire::read_stream_batch(encoded.bytes());
    ASSERT_TRUE(batch && *batch);

    const auto routed = receiver::receive_stream_batch(**batch, receive());

    EXPECT_TRUE(routed.empty());
    const auto batches = staged();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].frames.size(), 2u);
    EXPECT_EQ(plaintext(batches[0].frames[0]), "first");
    EXPECT_EQ(plaintext(batches[0].frames[1]), "third");
    EXPECT_EQ(batches[0].frames[0].byte_weight, first.size());
    const auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("SECURITY: Unpack failed (len=" + std::to_string(garbled.size()) + "): "))
        << lines[0];
    EXPECT_EQ(counters_.session_packets, 2u);
    EXPECT_EQ(counters_.frames_dropped, 1u);
    EXPECT_EQ(counters_.signed_packets, 0u);
}

TEST_F(RelayFramesTest, SessionPacketForAnIdentityNotOnTheConnectionIsRefused) {
    Local& a = add_local(1);
    const auto bytes = envelope(a, "hello");
    EXPECT_TRUE(receiver::receive_relay_frame(std::span<const std::uint8_t>(bytes), receive()).empty());
    EXPECT_TRUE(staged().empty());
    const auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("SECURITY: Unpack failed (len=" + std::to_string(bytes.size()) + "): "))
        << lines[0];
    EXPECT_EQ(counters_.frames_dropped, 1u);
}

TEST_F(RelayFramesTest, NoFrameStagesNothingAndReturnsNothing) {
    add_local(1);
    EXPECT_TRUE(receiver::receive_relay_frame(std::nullopt, receive()).empty());
    EXPECT_TRUE(staged().empty());
    EXPECT_TRUE(logs().empty());
}

TEST_F(RelayFramesTest, FrameThatDoesNotOpenUnderTheKeyIsRefusedNotReadPlain) {
    Local& a = add_local(1);
    register_on_connection(a);
    const auto bytes = envelope(a, "plain");
    relay::crypto::AesKey key;
    relay::crypto::fill_secure_random(key.span());
    auto with_key = receive();
    with_key.payload_key = &key;
    EXPECT_TRUE(receiver::receive_relay_frame(std::span<const std::uint8_t>(bytes), with_key).empty());
    EXPECT_TRUE(staged().empty());
    const auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("SECURITY: Unpack failed (len=" + std::to_string(bytes.size()) + "): "))
        << lines[0];
    EXPECT_EQ(counters_.frames_dropped, 1u);
}

TEST_F(RelayFramesTest, CountersSaturateAndSayThey) {
    add_local(1);
    constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
    counters_.frames_dropped = kMost - 1;
    const std::vector<std::uint8_t> garbled(40, 0x17);
    receiver::receive_relay_frame(std::span<const std::uint8_t>(garbled), receive());
    EXPECT_EQ(counters_.frames_dropped, kMost);
    EXPECT_FALSE(counters_.overflowed);
    receiver::receive_relay_frame(std::span<const std::uint8_t>(garbled), receive());
    EXPECT_EQ(counters_.frames_dropped, kMost);
    EXPECT_TRUE(counters_.overflowed);
}

}  // namespace
}  // namespace korvane::corvat::test
