// The pairing host task over a real pairing host and a scripted relay side:
// a Begin frame is answered with the challenge, sent to the device's key;
// when the device's session ends while the frame is handled, or the send
// fails, the activity log says so and nothing more is sent.
#include "mesh_vpn/service/loop/pairing_host_task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh_vpn/pairing/pairing_code.hpp"
#include "pairing/host/scripted_pairing_link.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::service::loop {
namespace {

namespace rt = platform::runtime;
namespace host = pairing::host;
using namespace std::chrono_literals;

// The scripted link whose session ends once the frame has been handled:
// the pairing host finds it live, the task's later check does not.
class EndsBeforeTheAnswer final : public host::PairingSessionLink {
public:
    // The inner link is held by reference and has to outlive this wrapper. In the test it belongs
    // to the fixture.
    explicit EndsBeforeTheAnswer(host::PairingSessionLink& inner) : inner_(inner) {}
    std::expected<std::shared_ptr<host::PairingSession>, ServiceError> find_live_home_session(
        std::string_view peer, const host::PairingSessionRecord& record) override {
        return inner_.find_live_home_session(peer, record);
    }
    std::expected<void, ServiceError> check_live_home_session(std::string_view,
                                                              const host::PairingSessionRecord&) override {
        // Refuses without asking the inner link, so the answer to a frame that was handled
        // successfully is held back at the last step.
        return std::unexpected(ServiceError{ServiceError::Security{"session ended"}});
    }
    std::expected<void, ServiceError> invalidate_host_peer_session(std::string_view peer) override {
        return inner_.invalidate_host_peer_session(peer);
    }
    rt::Task<std::expected<void, ServiceError>> send_mesh_message_to_session(std::shared_ptr<host::PairingSession> s,
                                                                             pairing::Bytes message) override {
        // Hands on the inner link's task as it is. This function is not a coroutine itself, so no
        // frame of its own has to stay alive.
        return inner_.send_mesh_message_to_session(std::move(s), std::move(message));
    }

private:
    host::PairingSessionLink& inner_;
};

struct Sent {
    // Guards `answers` and `fail` while the send callback uses them. The tests read them after
    // block_on() has returned, when no send is running.
    std::mutex mutex;
    std::vector<std::pair<mesh::PeerIdentity, std::vector<std::uint8_t>>> answers;
    bool fail = false;
};

class PairingHostTaskTest : public ::testing::Test {
protected:
    // The Begin frame has to match a real invitation, so one is opened and its code parsed as a
    // device would do it. The session is then opened for the same client identity that
    // begin_frame() uses as sender, and it ends an hour ahead on a clock that stands still.
    void SetUp() override {
        auto code = host::open_pairing_invitation(*pairing_host, test_support::host_identity());
        ASSERT_TRUE(code.has_value());
        invitation = *pairing::parse_pairing_code(*code);
        record = scripted->open(test_support::client_identity(), 1, clock->now() + 1h);
    }

    PairingHostShared shared(std::shared_ptr<host::PairingSessionLink> link) {
        return {pairing_host, std::move(link), activity,
                [sent = sent](mesh::PeerIdentity peer, std::vector<std::uint8_t> bytes)
                    -> rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> {
                    // The callback has no suspension point, so the lock is not held across a wait.
                    // `fail` is checked before anything is stored, which keeps `answers` empty
                    // after a failed send.
                    std::lock_guard lock(sent->mutex);
                    if (sent->fail) co_return std::unexpected(ServiceError{ServiceError::Mesh{"no circuit"}});
                    sent->answers.emplace_back(peer, std::move(bytes));
                    co_return mesh::DeliveryReceipt{};
                }};
    }
    mesh::EngineMessage begin_frame() {
        mesh::EngineMessage message;
        message.sender = test_support::client_identity();
        // Host identity, invitation id and secret come from the parsed code.
        message.payload = *pairing::encode_pairing_frame(
            {pairing::PairingMessage::Begin{invitation.host_identity, invitation.invitation_id, invitation.secret,
                                            test_support::filled_key(0x30), "Laptop"}});
        // The record ties the frame to the session opened in SetUp(). With the authenticated flag
        // it makes the frame count as coming over a live session.
        message.delivery.session = record;
        message.delivery.authenticated = true;
        return message;
    }
    void run(PairingHostShared with) {
        // Checks only that the task ran to its end. Whether an answer was sent has to be read from
        // `sent` and the log.
        auto ran = runtime.block_on(run_pairing_host_task(std::move(with), begin_frame()));
        ASSERT_TRUE(ran.has_value());
    }

    platform::logging::TestSink log{"debug"};
    rt::Runtime runtime{rt::Runtime::current_thread("pairing-task-test")};
    // The pairing host and the activity log below are built from this clock, so it has to stay
    // above them.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<host::PairingHost> pairing_host = host::new_pairing_host(clock);
    std::shared_ptr<test_support::ScriptedPairingLink> scripted = std::make_shared<test_support::ScriptedPairingLink>();
    std::shared_ptr<pairing::activity_log::PairingActivityLog> activity =
        std::make_shared<pairing::activity_log::PairingActivityLog>(clock);
    std::shared_ptr<Sent> sent = std::make_shared<Sent>();
    pairing::PairingInvitation invitation;
    host::PairingSessionRecord record;
};

constexpr std::string_view kActivity = pairing::activity_log::kPairingActivityLogTarget;

TEST_F(PairingHostTaskTest, TheAnswerGoesToTheDevicesKey) {
    run(shared(scripted));
    ASSERT_EQ(sent->answers.size(), 1U);
    // The sender is given as text, but the answer is addressed by the raw key, so the text is
    // parsed before the two are compared.
    const auto key = relay::crypto::parse_identity_public_key(test_support::client_identity());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(sent->answers[0].first, key->bytes());
    // Decoding the sent bytes shows that the answer is a complete frame, not just that something
    // was sent.
    auto answer = pairing::decode_pairing_frame(sent->answers[0].second);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(std::holds_alternative<pairing::PairingMessage::Challenge>(answer->value));
    EXPECT_EQ(log.count(kActivity, "Home pairing request dropped"), 0U);
}

TEST_F(PairingHostTaskTest, ASessionThatEndsOrASendThatFailsIsLogged) {
    // The pairing host still finds the session live and produces a challenge. The check before
    // sending then fails, so the challenge is dropped and logged.
    run(shared(std::make_shared<EndsBeforeTheAnswer>(*scripted)));
    EXPECT_TRUE(sent->answers.empty());
    EXPECT_EQ(log.count(kActivity, "Home pairing request dropped"), 1U);

    // Set after the first run, so that each run has one cause of failure. This one goes through
    // the plain link, where the session is still live, and gets as far as the send.
    sent->fail = true;
    run(shared(scripted));
    EXPECT_TRUE(sent->answers.empty());
    // The two failures have different texts, so the log need not be cleared between the runs.
    EXPECT_EQ(log.count(kActivity, "Home pairing answer could not be sent"), 1U);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::loop
