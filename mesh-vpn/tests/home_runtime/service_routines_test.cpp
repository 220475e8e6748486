/*
 * Exercises the building blocks a running Home service is put together from: a set of cache
 * removals to flush, the worker and session records with their queues, the slot that reports a
 * session's end, and the hand-over to a waiting admission. Several of these change the object they
 * are given: the pending set, the reporter slot and the waiter all end up empty. The tests
 * therefore look at the argument after the call as well as at the result.
 */
#include "mesh_vpn/home_runtime/service_routines.hpp"

#include "platform/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace korvane::mesh_vpn::home_runtime {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

TEST(PendingEvictions, FlushRemovesOnlyWhatTheCacheStillHoldsAndLeavesAnEmptySet) {
    auto clock = rt::ManualClock::create();
    // Entries live 10 s from their insertion, and the manual clock moves only through advance(),
    // so every age below is exact.
    platform::collections::ExpiringCache<std::string, int> cache(8, 10s, platform::collections::Expiry::after_insert,
                                                                 clock);
    cache.insert("kept", 1);
    cache.insert("queued", 2);
    cache.insert("expired", 3);
    clock->advance(5s);
    cache.insert("late", 4);
    // The first three entries are now 11 s old, while "late" was stored at 5 s and is only 6 s
    // old.
    clock->advance(6s);  // "kept", "queued" and "expired" are now past their life
    cache.insert("kept", 5);
    auto pending = new_pending_removals<std::string>();
    pending.insert("kept");
    pending.insert("late");
    pending.insert("expired");
    pending.insert("never stored");
    // A key counts only when a live entry was removed for it, so "expired" and "never stored" add
    // nothing although both leave the set.
    EXPECT_EQ(flush_pending_evictions(pending, cache), 2u);  // "kept" and "late"
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(flush_pending_evictions(pending, cache), 0u);
}

TEST(GatewayWorkerRecord, HasA512EntryQueueAnEmptyTableAndOnePermit) {
    auto record = new_gateway_worker_record<int, std::string, int>(std::uint16_t{7}, std::string("shared"), 42);
    EXPECT_EQ(record.queue_in.capacity(), 512u);
    // Fills the queue with 0 to 511 without a receiver taking anything, so the next send has to
    // meet the capacity limit.
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(record.queue_in.try_send(i));
    EXPECT_FALSE(record.queue_in.try_send(512));
    // The oldest entry comes out first, which also shows that the refused 512 displaced nothing.
    EXPECT_EQ(record.queue_out.try_receive().value(), 0);
    EXPECT_TRUE(record.table.empty());
    EXPECT_EQ(record.turn->available_permits(), 1u);
    // The permit stays in a variable so that it is still held when the second attempt runs.
    auto first = record.turn->try_acquire();
    ASSERT_TRUE(first);
    EXPECT_FALSE(record.turn->try_acquire());
    EXPECT_EQ(record.value, 7);
    EXPECT_EQ(record.shared, "shared");
    EXPECT_EQ(record.handle, 42);
}

TEST(SessionChannels, BothHalvesShareTheRunningOutcomeAndTheQueuesHold16And128) {
    auto [send, receive] = new_session_channels<int, std::string>();
    EXPECT_EQ(send.outcome, receive.outcome);
    EXPECT_EQ(send.outcome->load(), kSessionOutcomeRunning);
    EXPECT_EQ(send.control.capacity(), 16u);
    EXPECT_EQ(send.data.capacity(), 128u);
    ASSERT_TRUE(send.data.try_send("batch"));
    EXPECT_EQ(receive.data.try_receive().value(), "batch");
    // A store through one half is read through the other, because both point to the same atomic
    // value.
    send.outcome->store(0);
    EXPECT_EQ(receive.outcome->load(), 0);
}

TEST(SessionReporter, HandsTheTextOnlyToAListeningReporterAndEmptiesTheSlot) {
    using Reporter = rt::oneshot::Sender<std::string>;
    const std::array<std::uint8_t, 16> tag{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    auto [listening, answer] = rt::oneshot::channel<std::string>();
    SessionReporterSlot<Reporter> slot{std::move(listening), tag};
    // The tag comes back on every call, whether or not a text could be delivered.
    EXPECT_EQ(take_session_reporter(slot, std::string("Home session ended")), tag);
    EXPECT_FALSE(slot.reporter);
    EXPECT_EQ(answer.try_receive().value(), "Home session ended");

    // Without a text the reporter is dropped unsent; a second take finds none.
    auto [quiet, unheard] = rt::oneshot::channel<std::string>();
    SessionReporterSlot<Reporter> second{std::move(quiet), tag};
    EXPECT_EQ(take_session_reporter(second, std::nullopt), tag);
    EXPECT_FALSE(unheard.try_receive());
    EXPECT_EQ(take_session_reporter(second, std::string("late")), tag);

    // A reporter nobody listens to any more gets nothing and does not fail.
    auto [orphan, gone] = rt::oneshot::channel<std::string>();
    { auto dropped = std::move(gone); }
    SessionReporterSlot<Reporter> third{std::move(orphan), tag};
    EXPECT_EQ(take_session_reporter(third, std::string("unheard")), tag);
}

TEST(AdmissionWaiter, BuildsTheExchangeOnlyWithAPendingWaiter) {
    AdmissionWaitList<std::string, int> list;
    list.header.fill(0xAB);
    list.entries = {{"device-a", 1}, {"device-b", 2}, {"device-a", 3}};

    std::optional<int> none;
    const auto without = prepare_admission_waiter(std::string("state"), none, list);
    EXPECT_TRUE(std::holds_alternative<NoAdmissionWaiter>(without));

    std::optional<int> waiter = 99;
    auto with = prepare_admission_waiter(std::string("state"), waiter, list);
    // The extra parentheses stop the preprocessor from splitting the macro argument at the commas
    // of the template argument list.
    ASSERT_TRUE((std::holds_alternative<AdmissionExchange<std::string, std::string, int, int>>(with)));
    const auto& exchange = std::get<0>(with);
    // The call empties the caller's optional, so one waiter cannot be handed to two exchanges.
    EXPECT_FALSE(waiter);  // taken out of the record
    EXPECT_EQ(exchange.waiter, 99);
    EXPECT_EQ(exchange.shared, "state");
    EXPECT_EQ(exchange.header, list.header);
    ASSERT_EQ(exchange.entries.size(), 2u);
    EXPECT_EQ(exchange.entries.at("device-a"), 3);  // a later entry of one key wins
    EXPECT_EQ(exchange.entries.at("device-b"), 2);
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
