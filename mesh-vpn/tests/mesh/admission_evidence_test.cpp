// The admission evidence store on a manual clock with a recording ledger:
// notes, replacement and refusal, settlement, the sweeper's 30 s bound
// (exactly 30 s keeps an attempt) and a lost route, and the recorder queue
// that never fails its caller.
#include "mesh_vpn/mesh/evidence/admission_evidence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Writes each ledger change as one line of text, in call order, so a test can compare the whole
// sequence at once and catch a release that comes after the registration it should precede.
class RecordingLedger final : public AdmissionLedger {
public:
    void register_attempt(const Bytes& receipt, std::string_view peer, rt::Instant) override {
        add("register " + std::string(peer) + " " + std::string(receipt.begin(), receipt.end()));
    }
    void release_attempt(std::string_view peer, const Bytes& receipt, rt::Instant) override {
        add("release " + std::string(peer) + " " + std::string(receipt.begin(), receipt.end()));
    }
    // The wait is the answer time minus the start, cut to whole seconds: a start at 0 s and an
    // answer at 29 s give "after 29s". A set flag adds " flagged", which shows that the flag given
    // with the note reaches the settlement.
    void settle_attempt(const Bytes& receipt, std::string_view peer, rt::Instant started, rt::Instant answered,
                        bool flag) override {
        add("settle " + std::string(peer) + " " + std::string(receipt.begin(), receipt.end()) + " after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(answered - started).count()) + "s" +
            (flag ? " flagged" : ""));
    }
    // Ignores both names: one switch decides for all routes at once.
    bool route_tracked(std::string_view, std::string_view) const override { return tracked.load(); }

    // Returns a copy made under the lock, so the caller compares a stable list while the ledger
    // may go on recording.
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    std::atomic<bool> tracked{true};

private:
    void add(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

Bytes receipt(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Lets every ready task of the one-thread runtime run to its next wait.
rt::Task<void> settle() {
    // Each yield gives the other ready tasks a turn, and a chain of wake-ups needs several. The
    // count is a fixed allowance, not a check for idleness, so work needing more turns would still
    // be unfinished. The manual clock stands still meanwhile, so timed waits do not end here.
    for (int i = 0; i < 512; ++i)
        co_await rt::yield_now();
}

class AdmissionEvidenceTest : public ::testing::Test {
protected:
    std::size_t stale_lines(std::string_view why) const {
        std::size_t n = 0;
        // The comparison binds tighter than +=, so a matching event adds one and another adds
        // zero.
        for (const auto& event : sink_.events())
            n += event.message == "VPN admission attempt settled without response" && event.field("stale") == why;
        return n;
    }

    // Members are built in this order and destroyed in reverse. The ledger and clock must come
    // before the store, whose initializer uses both.
    platform::logging::TestSink sink_{"mesh_vpn::mesh::evidence=debug"};
    rt::Runtime runtime_{rt::Runtime::current_thread("evidence-test")};
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    std::shared_ptr<RecordingLedger> ledger_ = std::make_shared<RecordingLedger>();
    std::shared_ptr<AdmissionEvidence> store_ = new_admission_evidence(ledger_, "local", clock_);
};

TEST_F(AdmissionEvidenceTest, ANewerAttemptReplacesTheOlderAndAnotherPeerIsRefused) {
    // The second note has the same key, so c1 is released before c2 is registered and one slot is
    // enough. The third has a new key while that slot is taken: it is refused before the ledger
    // hears of c3.
    note_admission_attempt(*store_, "host", receipt("c1"), clock_->now(), false);
    note_admission_attempt(*store_, "host", receipt("c2"), clock_->now(), true);
    note_admission_attempt(*store_, "other", receipt("c3"), clock_->now(), false);
    EXPECT_EQ(ledger_->calls(), (std::vector<std::string>{"register host c1", "release host c1", "register host c2"}));
    EXPECT_EQ(sink_.count(kEvidenceLogTarget, "VPN admission evidence not recorded"), 1u);
    // This loop checks nothing when no event matches; the count of one just above is what makes it
    // meaningful.
    for (const auto& event : sink_.events()) {
        if (event.message == "VPN admission evidence not recorded") {
            EXPECT_EQ(event.field("error"), "route attempt ledger capacity is exhausted");
        }
    }
    ASSERT_TRUE(store_->attempt_for("host"));
    EXPECT_EQ(store_->attempt_for("host")->local_identity, "local");
    EXPECT_FALSE(store_->attempt_for("other"));

    // A response with nothing pending changes nothing and logs nothing.
    const auto lines = sink_.events().size();
    record_admission_evidence(*store_, "other");
    EXPECT_EQ(sink_.events().size(), lines);
    EXPECT_EQ(store_->pending(), 1u);
}

TEST_F(AdmissionEvidenceTest, AtCapacityANewKeyIsRefusedAndAHeldKeyStillReplaced) {
    // Reads the clock at each call, so an attempt built after an advance starts later.
    auto attempt = [&](std::string peer, std::string_view circuit) {
        return AdmissionAttempt{.receipt = receipt(circuit),
                                .local_identity = "local",
                                .peer = peer,
                                .started = clock_->now(),
                                .ledger_flag = false};
    };
    // The result is true when the insert is refused, so EXPECT_FALSE here means the attempt was
    // stored.
    EXPECT_FALSE(insert_admission_evidence(*store_, "host", attempt("host", "c1")));
    EXPECT_TRUE(insert_admission_evidence(*store_, "other", attempt("other", "c2"))) << "a new key at capacity";
    clock_->advance(5s);
    EXPECT_FALSE(insert_admission_evidence(*store_, "host", attempt("host", "c3"))) << "a held key";
    EXPECT_EQ(ledger_->calls(), (std::vector<std::string>{"register host c1", "release host c1", "register host c3"}));
    EXPECT_EQ(store_->attempt_for("host")->receipt, receipt("c3"));
    // The deadline follows the replacement: c3 started 5 s after c1, and the expiry moves 5 s with
    // it.
    EXPECT_EQ(next_evidence_deadline(*store_), clock_->now() + kAdmissionEvidenceLifetime);
    EXPECT_EQ(sink_.count(kEvidenceLogTarget, "VPN admission evidence not recorded"), 0u)
        << "the insert leaves the log to its caller";
}

TEST(EarliestLedgerExpiry, IsTheEarliestStartPlusTheLifetime) {
    const rt::Instant at{std::chrono::seconds(100)};
    EXPECT_EQ(earliest_ledger_expiry({}, 30s), std::nullopt);
    EXPECT_EQ(earliest_ledger_expiry({at}, 30s), at + 30s);
    // Starts at 107 s, 100 s and 102 s give 130 s, so the input need not be sorted.
    EXPECT_EQ(earliest_ledger_expiry({at + 7s, at, at + 2s}, 30s), at + 30s);
}

TEST_F(AdmissionEvidenceTest, AResponseAfter29SecondsSettlesTheAttempt) {
    // The lambda is called at once and its coroutine uses the captured references. That works
    // because the closure lives until the full expression ends, which is after block_on returns.
    auto ended = runtime_.block_on([&]() -> rt::Task<void> {
        rt::CancellationToken stop;
        auto sweeper = rt::spawn(run_admission_evidence_sweeper(store_, stop));
        note_admission_attempt(*store_, "host", receipt("c1"), clock_->now(), true);
        // The sweeper needs a turn to see the new attempt and begin its timed wait before the
        // clock jumps.
        co_await settle();
        clock_->advance(29s);
        co_await settle();
        record_admission_evidence(*store_, "host");
        co_await settle();
        // This takes the clock to 39 s, past the 30 s limit. The settled attempt must be gone by
        // then, or the sweeper would log it as expired.
        clock_->advance(10s);
        co_await settle();
        stop.cancel();
        (void)co_await sweeper.join();
    }());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ledger_->calls(), (std::vector<std::string>{"register host c1", "settle host c1 after 29s flagged"}));
    EXPECT_EQ(stale_lines("Expired"), 0u);
    EXPECT_EQ(store_->pending(), 0u);
}

TEST_F(AdmissionEvidenceTest, AnUnansweredAttemptIsKeptAtExactly30SecondsAndSweptJustAfter) {
    auto ended = runtime_.block_on([&]() -> rt::Task<void> {
        rt::CancellationToken stop;
        auto sweeper = rt::spawn(run_admission_evidence_sweeper(store_, stop));
        co_await settle();
        EXPECT_EQ(clock_->sleepers(), 0u) << "an empty store waits only for changes";
        note_admission_attempt(*store_, "host", receipt("c1"), clock_->now(), false);
        co_await settle();
        clock_->advance(30s);
        co_await settle();
        EXPECT_EQ(store_->pending(), 1u) << "a wait of exactly 30 s keeps it";
        // The age must exceed 30 s, so one nanosecond more is enough to end the attempt.
        clock_->advance(1ns);
        co_await settle();
        EXPECT_EQ(store_->pending(), 0u);
        stop.cancel();
        (void)co_await sweeper.join();
    }());
    ASSERT_TRUE(ended);
    EXPECT_EQ(stale_lines("Expired"), 1u);
    // An expired attempt is released, not settled, since no answer time exists for it.
    EXPECT_EQ(ledger_->calls(), (std::vector<std::string>{"register host c1", "release host c1"}));
}

TEST_F(AdmissionEvidenceTest, ALostRouteDropsTheAttemptAtTheNextSweepWhateverItsAge) {
    note_admission_attempt(*store_, "host", receipt("c1"), clock_->now(), false);
    clock_->advance(1s);
    ledger_->tracked = false;
    // Calls the sweep directly, with no task running. At an age of 1 s the attempt is far from
    // expiry, so the lost route alone explains its removal.
    sweep_admission_evidence(*store_);
    EXPECT_EQ(store_->pending(), 0u);
    EXPECT_EQ(stale_lines("RouteLost"), 1u);
    EXPECT_EQ(stale_lines("Expired"), 0u);
}

TEST_F(AdmissionEvidenceTest, TheRecorderAppliesQueuedRecordsAndAFullQueueOnlyLogs) {
    auto parts = new_admission_evidence_recorder();
    // No recorder task runs yet, so the queue fills: c0 to c63 fit and c64 is refused, which costs
    // one log line and no error for the caller.
    for (std::size_t i = 0; i < kAdmissionRecorderCapacity + 1; ++i)
        queue_admission_evidence(*parts.recorder, "host", receipt("c" + std::to_string(i)), clock_->now(), false);
    EXPECT_EQ(sink_.count(kEvidenceLogTarget, "VPN admission evidence not recorded"), 1u);

    auto ended = runtime_.block_on([&]() -> rt::Task<void> {
        rt::CancellationToken stop;
        // Only the receiving end is moved into the task; parts.recorder stays usable for the
        // response queued below.
        auto recorder = rt::spawn(run_admission_evidence_recorder(std::move(parts.records), store_, stop));
        co_await settle();
        // The 64 records are applied in order, each replacing the one before under the same key,
        // which leaves c63.
        EXPECT_EQ(store_->attempt_for("host")->receipt, receipt("c63")) << "the last queued attempt stays";
        queue_admission_response(*parts.recorder, "host");
        co_await settle();
        EXPECT_EQ(store_->pending(), 0u);
        stop.cancel();
        (void)co_await recorder.join();
    }());
    ASSERT_TRUE(ended);
}

}  // namespace
}  // namespace korvane::mesh_vpn::mesh
