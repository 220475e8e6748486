// The network manager used from several threads at once while its
// dispatcher runs on worker threads: each thread registers identities,
// registers some of them again, unregisters others, attaches handlers and
// posts events, while another walks the recipients. At the end exactly the
// expected identities are registered, each with its stream state and a
// current watch, every replaced or removed registration's watch is false,
// and every job the dispatcher took has run.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/runtime/oneshot.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;

constexpr int kThreads = 4;
constexpr std::uint32_t kPerThread = 12;

TEST(LocalIdentitiesThreads, ConcurrentRegistrationsLeaveOneConsistentState) {
    rt::Runtime runtime(rt::Runtime::multi_thread(4, "identities"));
    auto manager = create_network_manager(NetworkOptions{}, runtime.handle());
    auto listener = std::make_shared<test::RecordingListener>();
    std::vector<std::vector<rt::watch::Receiver<bool>>> ended(kThreads);
    std::latch start(kThreads + 1);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                const auto identity = test::numbered_identity(static_cast<std::uint32_t>(t) * 100 + i);
                const std::string key = register_local_identity(*manager, identity, listener);
                manager->identities.visit(key, [&](const LocalIdentityEntry& entry) {
                    ended[static_cast<std::size_t>(t)].push_back(entry.active.subscribe());
                });
                attach_identity_receiver(*manager, key, std::make_shared<test::NullReceiver>(),
                                         manager->access_control);
                post_network_event(*manager, "registered " + key);
                if (i % 3 == 1) register_local_identity(*manager, identity, listener);
                if (i % 3 == 2) unregister_local_identity(*manager, key);
                post_listener_event(*manager, events::CircuitCount{i});
            }
        });
    }
    std::thread walker([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 200; ++i) {
            for (const auto& recipient : event_recipients(*manager, ""))
                EXPECT_EQ(recipient, listener);
            (void)first_registered_identity(*manager);
        }
    });
    for (auto& thread : threads)
        thread.join();
    walker.join();

    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (std::uint32_t i = 0; i < kPerThread; ++i)
            if (i % 3 != 2)
                expected.push_back(test::numbered_identity(static_cast<std::uint32_t>(t) * 100 + i)->text());
    std::vector<std::string> registered = manager->identities.keys();
    std::ranges::sort(expected);
    std::ranges::sort(registered);
    EXPECT_EQ(registered, expected);
    for (int t = 0; t < kThreads; ++t) {
        for (std::uint32_t i = 0; i < kPerThread; ++i) {
            const std::string key = test::numbered_identity(static_cast<std::uint32_t>(t) * 100 + i)->text();
            EXPECT_EQ(manager->stream_states->identity_usage(key).has_value(), i % 3 != 2) << key;
            manager->identities.visit(key, [&](const LocalIdentityEntry& entry) {
                EXPECT_TRUE(entry.active.borrow());
                EXPECT_EQ(entry.receiver != nullptr, i % 3 == 0) << "registering again drops the handler";
            });
        }
    }
    // The first registration of each identity ended, by a second
    // registration or by unregistering, except for those left alone.
    for (int t = 0; t < kThreads; ++t)
        for (std::uint32_t i = 0; i < kPerThread; ++i)
            EXPECT_EQ(ended[static_cast<std::size_t>(t)][i].borrow(), i % 3 == 0) << t << "/" << i;

    // A last job runs after every job taken before it.
    auto [done, seen] = rt::oneshot::channel<bool>();
    auto signal = std::make_shared<rt::oneshot::Sender<bool>>(std::move(done));
    ASSERT_TRUE(events::dispatch_event(manager->events, [signal] { (void)std::move(*signal).send(true); }));
    const auto ran = runtime.block_on(seen.receive());
    ASSERT_TRUE(ran && *ran);
    EXPECT_EQ(manager->events.counters->dropped.load(), 0u);
    EXPECT_EQ(manager->events.counters->failed.load(), 0u);
    EXPECT_EQ(listener->logs().size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_GE(listener->events().size(), static_cast<std::size_t>(kThreads * kPerThread))
        << "each listener event reaches every identity registered then";
    manager.reset();
    runtime.shutdown();
}

}  // namespace
}  // namespace korvane::corvat::network
