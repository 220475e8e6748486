#include "mesh_vpn/userspace_gateway/home_dns/observer/dns_observer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "userspace_gateway/home_dns/tcp/resolver_rig.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::observer {
namespace {

using namespace std::chrono_literals;
using namespace tcp::testing;
using tcp::HomeDnsResolverSet;

Bytes as_answer(Bytes query, std::uint8_t code) {
    query[2] |= 0x80;
    query[3] = static_cast<std::uint8_t>(0x80 | code);
    return query;
}

// An observer on a runtime driven by hand; nothing runs until `settle`.
struct ObserverRig {
    ObserverRig() : observer(start()) {}

    std::shared_ptr<DnsObserver> start() {
        auto started = f.runtime.block_on(start_observer(authorization, budget, device, store));
        return started ? *started : nullptr;
    }

    void settle() { f.runtime.run_until_idle(); }
    void query(const Bytes& message) { EXPECT_TRUE(feed_dns_observer_query_frame(*observer, message)); }
    void answer(const Bytes& message) {
        const Bytes frame = framed(message);
        feed_dns_observer_answers(*observer, frame);
    }

    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding());
    std::shared_ptr<home_budget::HomeBudget> budget = roomy_budget();
    std::shared_ptr<home_budget::HomeDeviceShare> device = home_budget::new_home_device_share();
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::shared_ptr<DnsObserver> observer;
};

TEST(DnsObserver, FramesAreReassembledInEitherDirection) {
    ObserverRig rig;
    ASSERT_TRUE(rig.observer);
    const Bytes one = dns_query(1, "one.home.test");
    const Bytes two = dns_query(2, "two.home.test");
    const Bytes three = dns_query(3, "three.home.test");
    // One byte at a time, then an empty frame and two frames in one write.
    for (std::uint8_t byte : framed(one))
        feed_dns_observer_queries(*rig.observer, std::span(&byte, 1));
    Bytes batch{0, 0};
    for (const Bytes& frame : {framed(two), framed(three)})
        batch.insert(batch.end(), frame.begin(), frame.end());
    feed_dns_observer_queries(*rig.observer, batch);
    rig.settle();
    EXPECT_EQ(rig.store->issued, 3u) << "each query observed once";
    Bytes answers;
    for (const Bytes& frame : {framed(as_answer(three, 3)), framed(as_answer(one, 0)), framed(as_answer(two, 2))})
        answers.insert(answers.end(), frame.begin(), frame.end());
    for (std::uint8_t byte : answers)
        feed_dns_observer_answers(*rig.observer, std::span(&byte, 1));
    rig.settle();
    ASSERT_EQ(rig.store->records.size(), 3u);
    EXPECT_EQ(rig.store->records[0].first.ordinal, 3u);
    EXPECT_EQ(rig.store->records[0].second, (HomeDnsOutcome{3, false, std::nullopt}));
    EXPECT_EQ(rig.store->records[1].second, (HomeDnsOutcome{0, false, std::nullopt}));
    EXPECT_EQ(rig.store->records[2].second, (HomeDnsOutcome{2, true, HomeDnsFailure::ErrorResponse}));
}

TEST(DnsObserver, WhatIsNotRecorded) {
    const Bytes query = dns_query(7, "nas.home.test");
    {
        SCOPED_TRACE("an answer 5 s after its query");
        ObserverRig rig;
        rig.query(query);
        rig.settle();
        rig.f.advance(5001ms);
        rig.answer(as_answer(query, 0));
        rig.settle();
        EXPECT_TRUE(rig.store->records.empty());
    }
    {
        SCOPED_TRACE("two pending queries with one key");
        ObserverRig rig;
        rig.query(query);
        rig.query(query);
        rig.answer(as_answer(query, 0));
        rig.answer(as_answer(query, 0));
        rig.settle();
        EXPECT_TRUE(rig.store->records.empty());
        // Once the ambiguity has expired the key is matched again.
        rig.f.advance(5001ms);
        rig.query(query);
        rig.answer(as_answer(query, 0));
        rig.settle();
        EXPECT_EQ(rig.store->records.size(), 1u);
    }
    {
        SCOPED_TRACE("an answer to another ID");
        ObserverRig rig;
        rig.query(query);
        rig.answer(as_answer(dns_query(8, "nas.home.test"), 0));
        rig.settle();
        EXPECT_TRUE(rig.store->records.empty());
    }
}

TEST(DnsObserver, QueryFramesAreBoundedBySixteenBits) {
    ObserverRig rig;
    EXPECT_TRUE(feed_dns_observer_query_frame(*rig.observer, Bytes(65'535, 0)));
    const auto refused = feed_dns_observer_query_frame(*rig.observer, Bytes(65'536, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::to_string(refused.error()), "VPN protocol error: Home DNS query exceeds framing bound");
    // The framing is where it was: the next frame is read normally.
    rig.query(dns_query(1, "nas.home.test"));
    rig.settle();
    EXPECT_EQ(rig.store->issued, 1u);
}

TEST(DnsObserver, AFullQueueShutsTheObserverDown) {
    ObserverRig rig;
    // The task has not run yet: the 33rd record finds no room.
    for (int i = 1; i <= 33; ++i)
        rig.query(dns_query(static_cast<std::uint16_t>(i), "nas.home.test"));
    EXPECT_TRUE(rig.observer->closed().is_cancelled());
    rig.settle();
    EXPECT_FALSE(rig.observer->running());
    const std::uint64_t issued = rig.store->issued;
    rig.query(dns_query(40, "nas.home.test"));
    rig.answer(as_answer(dns_query(1, "nas.home.test"), 0));
    rig.settle();
    EXPECT_EQ(rig.store->issued, issued) << "nothing more is observed";
    EXPECT_TRUE(rig.store->records.empty());
}

TEST(DnsObserver, TheBudgetLimitsObserversPerDevice) {
    ObserverRig rig;
    std::vector<std::shared_ptr<DnsObserver>> more;
    for (int i = 0; i < 3; ++i)
        more.push_back(rig.start());
    for (const auto& observer : more)
        EXPECT_TRUE(observer);
    EXPECT_FALSE(rig.start()) << "a fifth";
    more.pop_back();
    EXPECT_TRUE(rig.start()) << "after one went";
}

// The observer watching a resolver loop's connection: the outcomes it
// records, and the loop answering the same when observation shuts down.
TEST(DnsObserver, RecordsTheOutcomesOfAnObservedConnection) {
    struct Row {
        const char* name;
        const char* mode;
        const char* query;
        HomeDnsOutcome outcome;
    };
    const Row rows[] = {
        {"name error", "answer", "nx.home.test", {3, false, std::nullopt}},
        {"server failure", "answer", "fail.home.test", {2, true, HomeDnsFailure::ErrorResponse}},
        {"time-out", "silent", "nas.home.test", {std::nullopt, true, HomeDnsFailure::Timeout}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto resolver = tcp_resolver({row.mode});
        ResolverRig rig;
        auto observer = rig.observe();
        ASSERT_TRUE(observer);
        rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false}, observer);
        rig.ask(dns_query(1, row.query));
        if (std::string(row.mode) == "silent") rig.f.advance(5s);
        ASSERT_EQ(rig.collect(1).size(), 1u);
        rig.f.runtime.run_until_idle();
        ASSERT_EQ(rig.store->records.size(), 1u);
        EXPECT_EQ(rig.store->records[0].second, row.outcome);
        EXPECT_EQ(rig.store->issued, 1u) << "the observer's token only";
    }
}

TEST(DnsObserver, AShutObserverLeavesTheAnswersAlone) {
    auto resolver = tcp_resolver({"answer"});
    ResolverRig rig;
    auto observer = rig.observe();
    ASSERT_TRUE(observer);
    for (int i = 1; i <= 33; ++i)
        EXPECT_TRUE(feed_dns_observer_query_frame(*observer, dns_query(static_cast<std::uint16_t>(i), "x.home.test")));
    ASSERT_TRUE(observer->closed().is_cancelled());
    rig.start(HomeDnsResolverSet{{resolver.endpoint()}, false}, observer);
    for (std::uint16_t id : {1, 2})
        rig.ask(dns_query(id, "nas.home.test"));
    EXPECT_EQ(rig.collect(2).size(), 2u);
    rig.close_input();
    EXPECT_EQ(rig.ended(), "ok");
    EXPECT_TRUE(rig.store->records.empty());
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::observer
