// Test fixture for the inbound message path and mailbox acceptance, below
// the stream receiver: a network manager (Messaging or LiveOnly, access
// lists as the test sets them) on a single-threaded runtime and a manual
// clock, a relay connection record whose relay has proved its identity, a
// registered local identity whose application says whether it kept each
// message, and the sealed chat payloads, routed messages and mailbox
// deliveries a peer or the relay would send. Header only.
#pragma once

// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_receive_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvat/delivery/peer_payload.hpp"
#include "corvat/network/receiver/messages/inbound_messages.hpp"
#include "corvat/network/receiver/messages/mailbox_lanes.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/api/chat_message.hpp"
#include "relay/transport/mailbox_delivery.hpp"
#include "support/application_listener.hpp"

namespace korvane::corvat::test {

struct ManagerSetup {
    client::EngineProfile profile = client::EngineProfile::Messaging;
    // The allow list on and empty.
    bool nobody_allowed = false;
};

class InboundMessageTest : public ::testing::Test {
protected:
    explicit InboundMessageTest(ManagerSetup setup = {}) {
        {
            std::unique_lock guard(cell_->lock);
            cell_->identity = relay_.text();
        }
        connection_->channel_view.relay_identity = cell_;
        remake(setup);
    }

    ~InboundMessageTest() override {
        manager_->shutdown.send_replace(true);
        rt_.run_until_idle();
    }

    void remake(ManagerSetup setup) {
        if (manager_) {
            manager_->shutdown.send_replace(true);
            rt_.run_until_idle();
        }
        auto config = std::make_shared<relay::config::NetworkConfig>(*test_network_config());
        config->access_control.pub_key_whitelist_enabled = setup.nobody_allowed;
        network::NetworkOptions options;
        options.network_config = std::move(config);
        options.engine_profile = setup.profile;
        manager_ = network::create_network_manager(std::move(options), rt_.handle(), clock_);
        app_ = std::make_shared<ApplicationListener>();
        local_ = register_identity(local_key_, app_);
        auto [stop, stopped] = rt::watch::channel(false);
        connection_stop_ = std::make_unique<rt::watch::Sender<bool>>(std::move(stop));
        lanes_ = std::make_shared<network::receiver::MailboxLaneRegistry>(stopped);
    }

    std::string register_identity(std::shared_ptr<const relay::crypto::IdentityKey> key,
                                  std::shared_ptr<events::NetworkEventListener> listener) {
        return network::register_local_identity(*manager_, std::move(key), std::move(listener));
    }

    // The local identity as the relay confirmed it on the connection.
    void confirm_on_connection(const std::string& key) {
        network::connection::RelayIdentityView view = connection_->channel_view;
        view.channel_identity = key;
        view.peer_sessions = network::identity_peer_sessions(*manager_, key);
        connection_->identities->insert(key, view);
    }

    std::vector<std::string> logs() {
        rt_.run_until_idle();
        return app_->logs();
    }
    std::size_t count_logs(std::string_view line) {
        const auto lines = logs();
        return static_cast<std::size_t>(std::ranges::count(lines, std::string(line)));
    }
    ::testing::AssertionResult posted(std::string_view line) {
        if (count_logs(line) > 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "not posted: \"" << line << "\"; posted: " << ::testing::PrintToString(app_->logs());
    }
    ::testing::AssertionResult posted_starting(std::string_view prefix) {
        for (const auto& line : logs())
            if (line.starts_with(prefix)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "nothing starting \"" << prefix << "\"; posted: " << ::testing::PrintToString(app_->logs());
    }

    static std::string cut(std::string_view text) { return std::string(network::texts::short_text_prefix(text)); }

    // A chat message's MessagePayload plaintext.
    static std::vector<std::uint8_t> chat_plaintext(const std::string& id, const std::string& body, bool rack,
                                                    std::optional<std::string> ack) {
        relay::api::ChatMessage message{.id = id, .sender = "peer", .body = body};
        const auto chat = relay::api::encode_chat_message(message);
        return relay::api::encode_message_payload(chat, rack,
                                                  ack ? std::optional<std::string_view>(*ack) : std::nullopt);
    }
    static std::string token_text(std::uint8_t n) {
        relay::api::AckToken token{};
        token.fill(n);
        return relay::api::uuid_text(token);
    }

    // `plaintext` sealed by the sender for the local identity.
    std::vector<std::uint8_t> sealed(std::span<const std::uint8_t> plaintext) {
        return delivery::seal_peer_payload(*manager_->circuits, sender_, local_, plaintext).value();
    }

    // A routed message from `signer` carrying `data`, addressed to `target`.
    network::receiver::RoutedMessage routed(
        const relay::crypto::IdentityKey& signer, std::vector<std::uint8_t> data,
        std::optional<std::uint16_t> command = std::nullopt, std::optional<std::string> target = std::nullopt,
        std::chrono::system_clock::time_point stamped = std::chrono::system_clock::now()) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(
            signed_envelope(signer, std::move(data), command, Routing{.target = std::move(target)}, stamped));
        auto checked = relay::wire::verify_signed_envelope(*bytes);
        EXPECT_TRUE(checked) << (checked ? "" : relay::wire::message(checked.error()));
        return network::receiver::RoutedMessage{std::move(checked.value()), bytes->size(), nullptr, bytes};
    }
    network::receiver::RoutedMessage chat(const std::string& id, const std::string& body, bool rack,
                                          std::optional<std::string> ack) {
        return routed(sender_, sealed(chat_plaintext(id, body, rack, std::move(ack))), std::nullopt, local_);
    }

    // The stored envelope a relay keeps: the sender's block of `data` for
    // `target`.
    std::vector<std::uint8_t> stored_message(std::vector<std::uint8_t> data, std::optional<std::string> target) {
        return signed_envelope(sender_, std::move(data), std::nullopt, Routing{.target = std::move(target)});
    }
    // The relay's mailbox delivery of `stored` as the routed message's block.
    std::vector<std::uint8_t> mailbox_block(const std::vector<std::uint8_t>& stored,
                                            const relay::crypto::IdentityKey& signer) {
        const auto delivery = relay::transport::build_mailbox_delivery(message_id_, stored);
        auto message = routed(signer, delivery, network::receiver::kMailboxDeliveryCommand, local_);
        const auto block = message.block();
        return {block.begin(), block.end()};
    }

    void run(std::vector<network::receiver::RoutedMessage> messages) {
        std::vector<network::receiver::RoutedMessage> list;
        for (auto& message : messages)
            list.push_back(std::move(message));
        rt_.block_on(network::receiver::process_inbound_messages(manager_, connection_, std::move(list), lanes_));
        rt_.run_until_idle();
    }
    void run_one(network::receiver::RoutedMessage message) {
        std::vector<network::receiver::RoutedMessage> list;
        list.push_back(std::move(message));
        run(std::move(list));
    }

    rt::Runtime rt_{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<network::NetworkManager> manager_;
    std::shared_ptr<ApplicationListener> app_;
    std::shared_ptr<const relay::crypto::IdentityKey> local_key_ = numbered_identity(1);
    std::string local_;
    relay::crypto::IdentityKey relay_ = *identity_starting_with('r');
    relay::crypto::IdentityKey sender_ = *identity_starting_with('s');
    std::shared_ptr<relay::circuit::RelayIdentityCell> cell_ = std::make_shared<relay::circuit::RelayIdentityCell>();
    std::shared_ptr<network::connection::RelayConnection> connection_ = unconnected_relay("127.0.0.1:7000");
    std::unique_ptr<rt::watch::Sender<bool>> connection_stop_;
    std::shared_ptr<network::receiver::MailboxLaneRegistry> lanes_;
    std::array<std::uint8_t, 32> message_id_ = [] {
        std::array<std::uint8_t, 32> id{};
        id.fill(0x34);
        return id;
    }();
};

}  // namespace korvane::corvat::test
