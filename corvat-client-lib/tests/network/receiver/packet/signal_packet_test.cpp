#include "corvat/network/receiver/packet/signal_packet.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/packet/stream_frame.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "support/application_listener.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network::receiver {
namespace {

namespace packet = relay::api::packet;
using test::NetworkManagerTest;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(StreamFrameTest, ReadsTheAliasAndPayloadOrSaysWhyNot) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> frame;
        std::string alias;
        std::vector<std::uint8_t> payload;
        std::optional<StreamFrameError> error;
    };
    const std::vector<Row> rows = {
        {"the single byte 0", {0}, "default", {}, std::nullopt},
        {"empty", {}, "", {}, StreamFrameError::Empty},
        {"alias of 5 with 4 bytes", {5, 'v', 'i', 'd', 'e'}, "", {}, StreamFrameError::TruncatedAlias},
        {"alias of 5 with 5 bytes", {5, 'v', 'i', 'd', 'e', 'o'}, "video", {}, std::nullopt},
        {"alias and payload", {2, 'a', 'b', 9, 8}, "ab", {9, 8}, std::nullopt},
        {"empty alias and payload", {0, 1, 2, 3}, "default", {1, 2, 3}, std::nullopt},
        {"alias not UTF-8", {2, 0xc3, 0x28, 1}, "", {}, StreamFrameError::AliasNotUtf8},
        {"alias with a cut character", {1, 0xc3}, "", {}, StreamFrameError::AliasNotUtf8},
    };
    for (const Row& row : rows) {
        const auto parsed = parse_stream_frame(row.frame);
        if (row.error) {
            ASSERT_FALSE(parsed) << row.name;
            EXPECT_EQ(parsed.error(), *row.error) << row.name;
            continue;
        }
        ASSERT_TRUE(parsed) << row.name << ": " << parsed.error();
        EXPECT_EQ(parsed->alias, row.alias) << row.name;
        EXPECT_EQ(std::vector<std::uint8_t>(parsed->payload.begin(), parsed->payload.end()), row.payload) << row.name;
    }
    EXPECT_EQ(to_string(StreamFrameError::Empty), "empty stream frame");
    EXPECT_EQ(to_string(StreamFrameError::TruncatedAlias), "truncated stream alias");
    EXPECT_EQ(to_string(StreamFrameError::AliasNotUtf8), "stream alias is not UTF-8");
}

class SignalPacketTest : public NetworkManagerTest {
protected:
    void SetUp() override { target_ = add_identity(identity_, recording_); }

    bool deliver(relay::api::DecodedDataPacket decoded) {
        auto done = rt_.block_on(deliver_live_packet(*manager_, sender_, target_, std::move(decoded)));
        run_events();
        return done.value();
    }

    bool handle(std::string target, relay::api::DecodedDataPacket decoded) {
        auto done = rt_.block_on(handle_signal_packet(*manager_, sender_, std::move(target), std::move(decoded)));
        run_events();
        return done.value();
    }

    std::vector<std::uint8_t> sealed_for_target(std::span<const std::uint8_t> plaintext) {
        auto recipient = relay::crypto::parse_identity_public_key(target_);
        return relay::crypto::seal_for_identity(recipient.value(), plaintext).value();
    }

    std::shared_ptr<const relay::crypto::IdentityKey> identity_ = test::identity_starting_with('t');
    std::shared_ptr<test::RecordingListener> recording_ = std::make_shared<test::RecordingListener>();
    std::shared_ptr<test::ApplicationListener> messages_ = std::make_shared<test::ApplicationListener>();
    std::string sender_ = test::identity_starting_with('s')->text();
    std::string target_;
};

class SignalTextTest : public SignalPacketTest {
protected:
    void SetUp() override { target_ = register_local_identity(*manager_, identity_, messages_); }
};

TEST_F(SignalTextTest, CallSignalsReachTheApplicationAsText) {
    struct Row {
        packet::SignalKind signal;
        const char* text;
    };
    const std::vector<Row> rows = {
        {packet::Request{true}, R"(SIGNAL:{"Request":{"video":true}})"},
        {packet::Request{false}, R"(SIGNAL:{"Request":{"video":false}})"},
        {packet::Accept{}, R"(SIGNAL:"Accept")"},
        {packet::Reject{}, R"(SIGNAL:"Reject")"},
        {packet::End{}, R"(SIGNAL:"End")"},
    };
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const Row& row = rows[n];
        EXPECT_TRUE(deliver(packet::Signal{row.signal})) << row.text;
        const auto messages = messages_->messages();
        ASSERT_EQ(messages.size(), n + 1) << row.text;
        const events::InboundMessage& message = messages.back();
        EXPECT_EQ(std::string(message.content.begin(), message.content.end()), row.text);
        EXPECT_EQ(message.sender, sender_);
        EXPECT_EQ(message.recipient, target_);
    }
}

TEST_F(SignalTextTest, DataReachesTheListenerAndMediaNothing) {
    EXPECT_TRUE(deliver(packet::PacketType0{bytes_of("plain")}));
    ASSERT_EQ(messages_->data().size(), 1u);
    EXPECT_EQ(messages_->data().front().data, bytes_of("plain"));
    EXPECT_EQ(messages_->data().front().sender, sender_);

    // A routed message's data is still sealed to the target.
    EXPECT_TRUE(handle(target_, packet::PacketType0{sealed_for_target(bytes_of("sealed"))}));
    ASSERT_EQ(messages_->data().size(), 2u);
    EXPECT_EQ(messages_->data().back().data, bytes_of("sealed"));

    EXPECT_FALSE(deliver(packet::Media{0, bytes_of("frame")}));
    EXPECT_FALSE(handle(target_, packet::Media{1, bytes_of("frame")}));
    EXPECT_EQ(messages_->data().size(), 2u);
    EXPECT_TRUE(messages_->messages().empty());
    EXPECT_TRUE(messages_->logs().empty());
}

TEST_F(SignalPacketTest, UndeliverablePacketsAreDroppedWithoutAnEvent) {
    const std::string stranger = test::identity_starting_with('u')->text();
    EXPECT_FALSE(handle(stranger, packet::PacketType0{sealed_for_target(bytes_of("x"))}));
    EXPECT_FALSE(handle("", packet::PacketType0{sealed_for_target(bytes_of("x"))}));
    // Sealed for the target, but damaged.
    auto damaged = sealed_for_target(bytes_of("x"));
    damaged.back() ^= 1;
    EXPECT_FALSE(handle(target_, packet::PacketType0{damaged}));
    EXPECT_FALSE(handle(target_, packet::PacketType3{damaged}));
    EXPECT_TRUE(recording_->logs().empty());
    EXPECT_TRUE(recording_->events().empty());
    EXPECT_EQ(dropped(), 0u);
}

TEST_F(SignalPacketTest, DataWithoutAListenerIsReported) {
    // The target is registered but the data is for another, unregistered one.
    const std::string stranger = test::identity_starting_with('u')->text();
    auto done = rt_.block_on(deliver_live_packet(*manager_, sender_, stranger, packet::PacketType0{bytes_of("x")}));
    run_events();
    EXPECT_FALSE(done.value());
    ASSERT_EQ(recording_->logs().size(), 1u);
    EXPECT_EQ(recording_->logs().front(), "RX: data callback dropped for target " + stranger.substr(0, 8));
}

TEST_F(SignalPacketTest, StreamFramesAreRetainedUnderTheirAlias) {
    EXPECT_TRUE(deliver(packet::PacketType3{{0}}));
    EXPECT_TRUE(deliver(packet::PacketType3{{5, 'v', 'i', 'd', 'e', 'o', 7, 7}}));
    EXPECT_TRUE(handle(
        target_, packet::PacketType3{sealed_for_target(std::vector<std::uint8_t>{5, 'v', 'i', 'd', 'e', 'o', 8})}));
    EXPECT_FALSE(deliver(packet::PacketType3{{5, 'v', 'i', 'd', 'e'}}));
    EXPECT_FALSE(deliver(packet::PacketType3{{}}));

    const auto retained_default = manager_->stream_states->retained_messages(target_, sender_, "default");
    ASSERT_TRUE(retained_default);
    EXPECT_EQ(*retained_default, std::vector<std::vector<std::uint8_t>>{{}});
    const auto retained_video = manager_->stream_states->retained_messages(target_, sender_, "video");
    ASSERT_TRUE(retained_video);
    EXPECT_EQ(*retained_video, (std::vector<std::vector<std::uint8_t>>{{7, 7}, {8}}));
    EXPECT_TRUE(recording_->logs().empty());
}

TEST_F(SignalPacketTest, AFullStreamStoreRefusesTheFrame) {
    // One message larger than a stream may hold.
    std::vector<std::uint8_t> frame(1 + manager_->stream_states->bounds().stream_bytes + 1, 0x11);
    frame[0] = 0;
    EXPECT_FALSE(deliver(packet::PacketType3{frame}));
    EXPECT_FALSE(manager_->stream_states->retained_messages(target_, sender_, "default"));
}

}  // namespace
}  // namespace korvane::corvat::network::receiver
