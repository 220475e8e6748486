#include "corvat/network/local_identities.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/runtime/notify.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;
using test::NetworkManagerTest;
using test::RecordingListener;

// Marks `woken` once `notify` wakes it.
rt::Task<void> await_notify(rt::Notify notify, std::shared_ptr<bool> woken) {
    co_await notify.notified();
    *woken = true;
}

rt::Task<void> await_subscription(rt::Notify::Subscription subscription, std::shared_ptr<bool> woken) {
    co_await subscription.wait();
    *woken = true;
}

class LocalIdentitiesTest : public NetworkManagerTest {
protected:
    rt::watch::Receiver<bool> active_watch(std::string_view key) {
        std::optional<rt::watch::Receiver<bool>> watch;
        EXPECT_TRUE(manager_->identities.visit(
            key, [&](const LocalIdentityEntry& entry) { watch.emplace(entry.active.subscribe()); }));
        return std::move(*watch);
    }

    // A confirmed view of `key` on `connection`, as route confirmation
    // leaves it.
    void confirm_on(const std::shared_ptr<connection::RelayConnection>& relay, const std::string& key) {
        connection::RelayIdentityView view = relay->channel_view;
        view.channel_identity = key;
        view.peer_sessions = identity_peer_sessions(*manager_, key);
        relay->identities->insert(key, view);
    }

    // Whether a stored wake-up of `notify` is waiting.
    bool has_wake_up(rt::Notify notify) {
        auto woken = std::make_shared<bool>(false);
        auto waiter = rt_.spawn(await_notify(notify, woken));
        run_events();
        waiter.abort();
        run_events();
        return *woken;
    }
};

TEST_F(LocalIdentitiesTest, RegistrationBuildsTheIdentitysStateAndKeepsItsListener) {
    const auto identity = test::numbered_identity(1);
    auto listener = std::make_shared<RecordingListener>();
    const std::string key = add_identity(identity, listener);
    EXPECT_EQ(key, identity->text());
    EXPECT_EQ(key.size(), 43u);
    EXPECT_TRUE(manager_->pending_announcements.contains(key));
    EXPECT_TRUE(manager_->stream_states->identity_usage(key));
    ASSERT_TRUE(manager_->identities.visit(key, [&](const LocalIdentityEntry& entry) {
        EXPECT_EQ(entry.identity, identity);
        ASSERT_TRUE(entry.peer_sessions);
        EXPECT_EQ(entry.peer_sessions->identity_text, key);
        EXPECT_TRUE(entry.download_pacing && entry.upload_pacing);
        EXPECT_TRUE(entry.active.borrow());
        EXPECT_EQ(entry.event_listener, listener);
        EXPECT_EQ(entry.access_control, manager_->access_control);
        EXPECT_FALSE(entry.receiver);
    }));
    EXPECT_EQ(registered_identity(*manager_, key), identity);
    EXPECT_EQ(identity_peer_sessions(*manager_, key)->identity_text, key);
    const auto first = first_registered_identity(*manager_);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->key, key);
    EXPECT_EQ(first->identity, identity);
    run_events();
    EXPECT_TRUE(listener->events().empty()) << "a registration that succeeds tells the listener nothing";
}

// The old registration ends before the new one begins: its watch turns
// false, every relay forgets it, and nothing of it is reused.
TEST_F(LocalIdentitiesTest, RegisteringTwiceEndsTheFirstEntryAndKeepsTheSecond) {
    const auto identity = test::numbered_identity(2);
    const std::string key = add_identity(identity);
    const auto first_sessions = identity_peer_sessions(*manager_, key);
    auto first_active = active_watch(key);
    auto relay = test::unconnected_relay("relay-a:443");
    auto other = test::unconnected_relay("relay-b:443");
    add_relay(relay, {"relay-a:443", "relay-a-identity"});
    add_relay(other, {"relay-b:443"});
    confirm_on(relay, key);
    confirm_on(other, key);

    auto second_listener = std::make_shared<RecordingListener>();
    EXPECT_EQ(add_identity(identity, second_listener), key);
    EXPECT_FALSE(first_active.borrow());
    EXPECT_TRUE(active_watch(key).borrow());
    EXPECT_NE(identity_peer_sessions(*manager_, key), first_sessions);
    EXPECT_EQ(event_recipients(*manager_, key),
              std::vector<std::shared_ptr<events::NetworkEventListener>>{second_listener});
    EXPECT_EQ(manager_->identities.size(), 1u);
    EXPECT_FALSE(relay->identities->contains(key));
    EXPECT_FALSE(other->identities->contains(key));
    EXPECT_TRUE(manager_->pending_announcements.contains(key));
}

TEST_F(LocalIdentitiesTest, The65thIdentityIsRefusedByTheStreamStateStore) {
    for (std::uint32_t n = 0; n < 64; ++n)
        add_identity(test::numbered_identity(100 + n));
    auto refused = std::make_shared<RecordingListener>();
    const auto identity = test::numbered_identity(164);
    EXPECT_EQ(add_identity(identity, refused), identity->text());
    run_events();
    EXPECT_EQ(refused->events(), std::vector<events::NetworkEvent>{events::Error{
                                     "Stream state initialization failed: Stream identity capacity reached"}});
    EXPECT_EQ(manager_->identities.size(), 64u);
    EXPECT_FALSE(manager_->identities.contains(identity->text()));
    EXPECT_FALSE(manager_->pending_announcements.contains(identity->text()));

    // Room again once one goes.
    unregister_local_identity(*manager_, test::numbered_identity(100)->text());
    add_identity(identity, refused);
    EXPECT_TRUE(manager_->identities.contains(identity->text()));
}

// With no relay connected registration asks the scheduler to connect;
// with one, to plan routes.
TEST_F(LocalIdentitiesTest, RegistrationWakesTheSchedulerForWhatIsMissing) {
    add_identity(test::numbered_identity(3));
    EXPECT_TRUE(has_wake_up(manager_->reconnect_requested));
    EXPECT_FALSE(has_wake_up(manager_->routes_changed));

    auto relay = loopback().connect();
    ASSERT_TRUE(relay);
    add_relay(relay, {relay->channel_view.connection});
    add_identity(test::numbered_identity(4));
    EXPECT_TRUE(has_wake_up(manager_->routes_changed));
    EXPECT_FALSE(has_wake_up(manager_->reconnect_requested));
}

TEST_F(LocalIdentitiesTest, UnregisteringForgetsTheIdentityEverywhereAndWakesTheAnnouncements) {
    const std::string key = add_identity(test::numbered_identity(5));
    const std::string kept = add_identity(test::numbered_identity(6));
    auto active = active_watch(key);
    auto relay = test::unconnected_relay("relay-a:443");
    add_relay(relay, {"relay-a:443"});
    confirm_on(relay, key);
    confirm_on(relay, kept);
    auto woken = std::make_shared<bool>(false);
    rt_.spawn(await_subscription(manager_->relay_connected.subscribe(), woken));
    run_events();

    unregister_local_identity(*manager_, key);
    run_events();
    EXPECT_TRUE(*woken);
    EXPECT_FALSE(active.borrow());
    EXPECT_FALSE(manager_->identities.contains(key));
    EXPECT_FALSE(manager_->pending_announcements.contains(key));
    EXPECT_FALSE(manager_->stream_states->identity_usage(key));
    EXPECT_FALSE(relay->identities->contains(key));
    EXPECT_TRUE(relay->identities->contains(kept));
    EXPECT_FALSE(registered_identity(*manager_, key));
    EXPECT_FALSE(identity_peer_sessions(*manager_, key));
    EXPECT_FALSE(identity_upload_pacing_state(*manager_, key));

    unregister_local_identity(*manager_, key);  // a second time changes nothing
    EXPECT_TRUE(manager_->identities.contains(kept));
}

TEST_F(LocalIdentitiesTest, AttachingNeedsARegisteredIdentity) {
    auto receiver = std::make_shared<test::NullReceiver>();
    auto lists =
        std::make_shared<const relay::access_control::AccessControl>(relay::access_control::default_access_control());
    std::weak_ptr<test::NullReceiver> released = receiver;
    std::weak_ptr<const relay::access_control::AccessControl> released_lists = lists;
    EXPECT_FALSE(attach_identity_receiver(*manager_, "unknown", std::move(receiver), std::move(lists)));
    EXPECT_TRUE(released.expired());
    EXPECT_TRUE(released_lists.expired());
    EXPECT_FALSE(set_identity_access_control(*manager_, "unknown", manager_->access_control));

    const std::string key = add_identity(test::numbered_identity(7));
    auto handler = std::make_shared<test::NullReceiver>();
    auto own_lists =
        std::make_shared<const relay::access_control::AccessControl>(relay::access_control::default_access_control());
    EXPECT_TRUE(attach_identity_receiver(*manager_, key, handler, own_lists));
    manager_->identities.visit(key, [&](const LocalIdentityEntry& entry) {
        EXPECT_EQ(entry.receiver, handler);
        EXPECT_EQ(entry.access_control, own_lists);
    });
    EXPECT_TRUE(set_identity_access_control(*manager_, key, manager_->access_control));
    manager_->identities.visit(key, [&](const LocalIdentityEntry& entry) {
        EXPECT_EQ(entry.receiver, handler);
        EXPECT_EQ(entry.access_control, manager_->access_control);
    });
}

TEST_F(LocalIdentitiesTest, UploadPacingStateIsTheEffectivePolicy) {
    EXPECT_FALSE(first_registered_identity(*manager_));
    const std::string key = add_identity(test::numbered_identity(8));
    EXPECT_EQ(identity_upload_pacing_state(*manager_, key), (client::UploadPacingPolicy{std::nullopt, 0}));
    std::shared_ptr<client::UploadPacing> pacing;
    manager_->identities.visit(key, [&](const LocalIdentityEntry& entry) { pacing = entry.upload_pacing; });
    client::apply_upload_bandwidth_policy(*pacing, 1, relay::circuit::PacerPolicy{250'000, 4'096});
    client::apply_upload_bandwidth_policy(*pacing, 2, relay::circuit::PacerPolicy{500'000, 1'024});
    EXPECT_EQ(identity_upload_pacing_state(*manager_, key), (client::UploadPacingPolicy{250'000, 1'024}));
}

}  // namespace
}  // namespace korvane::corvat::network
