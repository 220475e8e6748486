/*
 * Checks a ledger that tells new messages from repeats by sender, id, kind and content. A fresh
 * message comes with a reservation, which is either committed, so that repeats are recognised for
 * 300 s, or dropped, so that the message can be delivered again. The first tests pin down single
 * rules and limits on a hand-moved clock. The last one sends long random traffic through the
 * ledger and a plain model side by side, and expects the same answer at each step.
 */
#include "relay/circuit/message_dedup_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;
using platform::runtime::ManualClock;
using Kind = DedupOutcomeKind;

// The message kind used by default; tests add one to it where they need a different kind under the
// same id.
constexpr std::uint8_t kText = 1;

struct DedupLedgerTest : ::testing::Test {
    // Declared before the ledger because members are initialised in this order and the ledger is
    // created from the clock.
    std::shared_ptr<ManualClock> clock = ManualClock::create();
    std::shared_ptr<MessageDedupLedger> ledger = MessageDedupLedger::create(clock);

    // The outcome owns the reservation. When a test compares only the kind, the temporary dies at
    // the end of the statement and a fresh message is released again, so such a check leaves
    // nothing pending.
    DedupOutcome check(std::string_view sender, std::string_view id, std::string_view content = "hello",
                       std::uint8_t kind = kText) {
        return ledger->check_and_reserve_message(sender, id, kind, content);
    }
    // A new message handed to the application and committed.
    void deliver(std::string_view sender, std::string_view id) {
        DedupOutcome outcome = check(sender, id);
        // A failed assertion here leaves this helper but not the test that called it, which runs
        // on with the message undelivered.
        ASSERT_EQ(outcome.kind, Kind::Fresh) << sender << " " << id;
        commit_reservation(*outcome.reservation);
    }
};

std::string id_of(std::size_t n) {
    return "m" + std::to_string(n);
}

TEST_F(DedupLedgerTest, CommittedMessageIsSeenUntilItExpires) {
    DedupOutcome first = check("alice", "1");
    ASSERT_EQ(first.kind, Kind::Fresh);
    ASSERT_TRUE(first.reservation && first.reservation->armed());
    commit_reservation(*first.reservation);
    EXPECT_FALSE(first.reservation->armed());

    EXPECT_EQ(check("alice", "1").kind, Kind::AlreadySeen);
    // A repeat carries no reservation, so there is nothing for the caller to commit or drop.
    EXPECT_FALSE(check("alice", "1").reservation);
    // Ends 1 ms before the 300 s are over; the next advance reaches them exactly, and at that
    // point the message already counts as expired.
    clock->advance(299s + 999ms);
    EXPECT_EQ(check("alice", "1").kind, Kind::AlreadySeen);
    clock->advance(1ms);
    DedupOutcome again = check("alice", "1");
    EXPECT_EQ(again.kind, Kind::Fresh) << "300 s after the commit the message is new again";
    // The new check removed the expired entry and put a pending one in its place, so the message
    // is not counted twice.
    EXPECT_EQ(ledger->counts().committed, 0u);
    EXPECT_EQ(ledger->counts().pending, 1u);
}

TEST_F(DedupLedgerTest, OtherContentUnderOneIdIsAConflict) {
    DedupOutcome first = check("alice", "1", "hello");
    ASSERT_EQ(first.kind, Kind::Fresh);
    // Until the commit, a repeat with equal content is told that delivery is under way, while
    // different content is already a conflict. After the commit only the first of these answers
    // changes.
    EXPECT_EQ(check("alice", "1", "hello").kind, Kind::StillDelivering);
    EXPECT_EQ(check("alice", "1", "other").kind, Kind::ContentConflict);
    EXPECT_EQ(check("alice", "1", "hello", kText + 1).kind, Kind::ContentConflict) << "another kind";

    commit_reservation(*first.reservation);
    EXPECT_EQ(check("alice", "1", "other").kind, Kind::ContentConflict);
    EXPECT_EQ(check("alice", "1", "hello", kText + 1).kind, Kind::ContentConflict);
    EXPECT_EQ(check("alice", "1", "hello").kind, Kind::AlreadySeen);
}

TEST_F(DedupLedgerTest, DroppedReservationLeavesTheMessageDeliverable) {
    {
        DedupOutcome first = check("alice", "1");
        ASSERT_EQ(first.kind, Kind::Fresh);
        EXPECT_EQ(check("alice", "1").kind, Kind::StillDelivering);
        // A pending message alone is enough for the sender to have a record.
        EXPECT_EQ(ledger->counts().senders, 1u);
    }
    EXPECT_EQ(ledger->counts().pending, 0u);
    EXPECT_EQ(ledger->counts().senders, 0u) << "a sender with nothing left has no record";

    DedupOutcome second = check("alice", "1");
    ASSERT_EQ(second.kind, Kind::Fresh);
    // A reservation moved into another drops the one it replaces.
    DedupOutcome third = check("alice", "2");
    ASSERT_EQ(third.kind, Kind::Fresh);
    *second.reservation = std::move(*third.reservation);
    // The move assignment gave up the reservation for message 1, so it is new again. The temporary
    // outcome of this check releases it once more.
    EXPECT_EQ(check("alice", "1").kind, Kind::Fresh);
    // Message 2 is still reserved, now through second, and the emptied third has nothing left to
    // release.
    EXPECT_EQ(check("alice", "2").kind, Kind::StillDelivering);
}

TEST_F(DedupLedgerTest, CommittingTwiceOrFromAMovedReservationDoesNothing) {
    DedupOutcome first = check("alice", "1");
    ASSERT_EQ(first.kind, Kind::Fresh);
    DedupReservation moved = std::move(*first.reservation);
    // The reservation was moved away, so this commit has no effect and the message stays pending
    // under its new owner.
    commit_reservation(*first.reservation);
    EXPECT_EQ(ledger->counts().committed, 0u);
    EXPECT_EQ(ledger->counts().pending, 1u);

    commit_reservation(moved);
    clock->advance(5s);
    // Commits a second time 5 s later. If that restarted the expiry, the message would still be
    // known after the further 295 s below, which end 300 s after the first commit.
    commit_reservation(moved);
    const DedupLedgerCounts counts = ledger->counts();
    EXPECT_EQ(counts.committed, 1u);
    EXPECT_EQ(counts.pending, 0u);
    EXPECT_EQ(counts.commit_order, 1u);
    EXPECT_EQ(ledger->sender_entries("alice"), 1u);
    clock->advance(295s);
    EXPECT_EQ(check("alice", "1").kind, Kind::Fresh) << "the first commit's instant stands";
}

TEST_F(DedupLedgerTest, SendersAndIdsAreKeptApart) {
    deliver("alice", "1");
    deliver("bob", "1");
    EXPECT_EQ(check("alice", "1").kind, Kind::AlreadySeen);
    EXPECT_EQ(check("bob", "1").kind, Kind::AlreadySeen);
    // The sender's length is part of the digest: ("ab", "c") is not ("a", "bc").
    deliver("ab", "c");
    // Kept in a variable so that its reservation is still alive when the senders are counted:
    // alice, bob, ab and a.
    const DedupOutcome other = check("a", "bc");
    EXPECT_EQ(other.kind, Kind::Fresh);
    EXPECT_EQ(ledger->counts().senders, 4u);
}

TEST_F(DedupLedgerTest, FullSenderWaitsUntilItsOldestIsEvictable) {
    deliver("alice", id_of(0));
    // Makes the first message 10 s older than the rest, so that exactly one becomes evictable when
    // it reaches 120 s.
    clock->advance(10s);
    for (std::size_t i = 1; i < kDedupSenderCap; ++i)
        deliver("alice", id_of(i));
    EXPECT_EQ(ledger->sender_entries("alice"), kDedupSenderCap);

    // The oldest message is now 119 s old, one second short of what eviction needs, so the full
    // sender is refused.
    clock->advance(109s);
    EXPECT_EQ(check("alice", "new").kind, Kind::Saturated);
    EXPECT_EQ(check("bob", "new").kind, Kind::Fresh) << "other senders are not held back";
    clock->advance(1s);
    // Holding the outcome keeps the freed place occupied. The sender is full again, and its next
    // oldest message is just 110 s old, which is why message 0 is refused afterwards.
    DedupOutcome fresh = check("alice", "new");
    EXPECT_EQ(fresh.kind, Kind::Fresh) << "the oldest is now 120 s old and makes room";
    EXPECT_EQ(ledger->sender_entries("alice"), kDedupSenderCap);
    EXPECT_EQ(check("alice", id_of(0)).kind, Kind::Saturated) << "forgotten, and no room for it yet";
    EXPECT_EQ(check("alice", id_of(1)).kind, Kind::AlreadySeen);
}

TEST_F(DedupLedgerTest, FullLedgerRefusesEveryNewMessageUntilEntriesAge) {
    // 32 senders of 2,048 messages each, all committed just now.
    constexpr std::size_t kSenders = 32;
    // Fills the senders one after another to an equal share of the whole, 65,536 / 32 = 2,048, so
    // the deliveries succeed up to the last place.
    for (std::size_t s = 0; s < kSenders; ++s)
        for (std::size_t i = 0; i < kDedupCapacity / kSenders; ++i)
            deliver("sender" + std::to_string(s), id_of(i));
    ASSERT_EQ(ledger->counts().committed, kDedupCapacity);

    clock->advance(119s);
    EXPECT_EQ(check("newcomer", "1").kind, Kind::Saturated);
    // A sender already known fares no better than a newcomer while the ledger is full and nothing
    // has reached 120 s.
    EXPECT_EQ(check("sender3", "new").kind, Kind::Saturated);
    EXPECT_EQ(check("sender0", id_of(0)).kind, Kind::AlreadySeen) << "known messages are still recognised";

    clock->advance(1s);
    const DedupOutcome newcomer = check("newcomer", "1");
    EXPECT_EQ(newcomer.kind, Kind::Fresh);
    // Message 0 went to make room for the newcomer, and the next oldest, message 1 of the same
    // sender, now goes to make room for message 0. Both outcomes stay alive, so the total is still
    // at capacity.
    const DedupOutcome evicted = check("sender0", id_of(0));
    EXPECT_EQ(evicted.kind, Kind::Fresh) << "the oldest made room for the newcomer";
    const DedupLedgerCounts counts = ledger->counts();
    EXPECT_EQ(counts.pending + counts.committed, kDedupCapacity);
}

TEST_F(DedupLedgerTest, CommitOrderIsPurgedOfStaleItems) {
    // One old message stays at the head of the commit order while 17 senders
    // keep evicting their own oldest messages behind it.
    deliver("keeper", "1");
    constexpr std::size_t kSenders = 17;
    // The keeper counts as one more sender: 65,536 / 18 gives 3,640 messages each. All of them
    // together stay below capacity, so nobody has to evict the keeper's message.
    const std::size_t share = kDedupCapacity / (kSenders + 1);
    for (std::size_t round = 0; round < 3; ++round) {
        for (std::size_t s = 0; s < kSenders; ++s)
            for (std::size_t i = 0; i < share; ++i)
                deliver("sender" + std::to_string(s), id_of(round * share + i));
        // Lets the messages of this round reach the eviction age, so the next round can replace
        // them one for one.
        clock->advance(120s);
    }
    // 1 + 3 * 61,880 commits; without the purge all of them would be there.
    EXPECT_LT(ledger->counts().commit_order, kDedupCommitOrderCompaction);
    // The keeper's message is 360 s old and still counted, because expired entries go when a later
    // check comes by, not when the clock moves.
    EXPECT_EQ(ledger->counts().committed, 1 + kSenders * share);
    EXPECT_EQ(check("keeper", "1").kind, Kind::Fresh) << "300 s after its commit";
}

// A plain model of the ledger: every message in one ordered table, the
// oldest committed messages found by commit sequence.
class LedgerModel {
public:
    using Key = std::pair<int, int>;  // sender, message id

    // The order of the steps is part of the model: known messages are answered first, even when
    // full, then expired ones are removed, then the sender's own limit applies, and last the
    // capacity of the whole.
    Kind check(Key key, int content, Instant now) {
        if (const auto found = messages_.find(key); found != messages_.end()) {
            const Entry& entry = found->second;
            // A pending entry does not age, so this comes before any look at its time.
            if (!entry.committed) return entry.content == content ? Kind::StillDelivering : Kind::ContentConflict;
            if (now - entry.at < kDedupExpiry)
                return entry.content == content ? Kind::AlreadySeen : Kind::ContentConflict;
        }
        // Commit times do not fall as sequences rise, so the first entry is the oldest. If this
        // key has itself expired, the loop reaches it too, and it is not counted twice when it is
        // entered again below.
        while (!order_.empty() && now - messages_.at(order_.begin()->second).at >= kDedupExpiry)
            forget(order_.begin()->second);

        // Looks before reading, because a plain index would create an entry with zero and change
        // the number of senders used as a divisor below.
        const std::size_t load = loads_.contains(key.first) ? loads_.at(key.first) : 0;
        bool over = load >= kDedupSenderCap;
        // Once the ledger is crowded, a sender may hold no more than an equal share: with 32
        // senders, 65,536 / 32 = 2,048. A sender new to the table is not yet among those counted.
        if (messages_.size() > kDedupPressureThreshold) over = over || load >= kDedupCapacity / loads_.size();
        if (over) {
            // A sender over its limit must give up its own oldest committed message, not someone
            // else's. The set may be missing if it has committed nothing, or empty if its messages
            // were all forgotten.
            const auto own = sender_order_.find(key.first);
            if (own == sender_order_.end() || own->second.empty()) return Kind::Saturated;
            const Key oldest = order_.at(*own->second.begin());
            if (now - messages_.at(oldest).at < kDedupEvictionAge) return Kind::Saturated;
            forget(oldest);
        }
        // Reached at capacity by a sender within its own limit; here the oldest message of any
        // sender may go, once it is 120 s old.
        while (messages_.size() >= kDedupCapacity) {
            if (order_.empty() || now - messages_.at(order_.begin()->second).at < kDedupEvictionAge)
                return Kind::Saturated;
            forget(order_.begin()->second);
        }
        messages_[key] = Entry{content, false, {}, 0};
        ++loads_[key.first];
        return Kind::Fresh;
    }

    // Ignores unknown and already committed messages, so the instant of the first commit stands.
    void commit(Key key, Instant now) {
        const auto found = messages_.find(key);
        if (found == messages_.end() || found->second.committed) return;
        found->second = Entry{found->second.content, true, now, next_sequence_};
        order_[next_sequence_] = key;
        sender_order_[key.first].insert(next_sequence_);
        ++next_sequence_;
    }

    // Only a pending message can be dropped, and such a message is in neither of the two commit
    // orders, so just the table and the sender's count change.
    void drop(Key key) {
        const auto found = messages_.find(key);
        if (found == messages_.end() || found->second.committed) return;
        messages_.erase(found);
        if (--loads_[key.first] == 0) loads_.erase(key.first);
    }

    std::size_t entries() const { return messages_.size(); }
    std::size_t senders() const { return loads_.size(); }
    std::size_t load(int sender) const { return loads_.contains(sender) ? loads_.at(sender) : 0; }

private:
    // The instant and the sequence mean something only once the entry is committed.
    struct Entry {
        int content;
        bool committed;
        Instant at;
        std::uint64_t sequence;
    };

    // For committed entries only: a pending one carries sequence 0, which belongs to the first
    // commit. The key is taken by value because callers pass one stored in order_, and the erase
    // below destroys that one.
    void forget(Key key) {
        const std::uint64_t sequence = messages_.at(key).sequence;
        order_.erase(sequence);
        sender_order_[key.first].erase(sequence);
        messages_.erase(key);
        // Senders without entries are removed, so the size of this map is the number of senders
        // sharing the capacity.
        if (--loads_[key.first] == 0) loads_.erase(key.first);
    }

    // Holds pending and committed messages alike; both take up capacity.
    std::map<Key, Entry> messages_;
    std::map<std::uint64_t, Key> order_;                   // committed, by commit sequence
    std::map<int, std::set<std::uint64_t>> sender_order_;  // each sender's committed sequences
    std::map<int, std::size_t> loads_;                     // entries per sender
    // Keeps commits made at the same instant in a definite order, which the time alone could not.
    std::uint64_t next_sequence_ = 0;
};

TEST_F(DedupLedgerTest, RandomTrafficMatchesAPlainModel) {
    constexpr int kSenders = 24;
    // A new seed for each run widens the coverage; the trace below adds it to any failure message,
    // so the same traffic can be repeated.
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    // Needs n of at least 1, since 0 - 1 would wrap round to the largest value. Callers check that
    // a list is not empty first.
    const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

    LedgerModel model;
    std::vector<std::pair<LedgerModel::Key, DedupReservation>> outstanding;
    std::vector<std::pair<LedgerModel::Key, int>> recent;  // for repeats and conflicts
    std::map<Kind, std::size_t> seen;
    int next_id = 0;
    std::size_t most_entries = 0;

    // Four phases of about 40 s each, 1 ms or less per step; between them
    // the clock jumps so that older entries become evictable, then expire.
    constexpr int kPhaseSteps = 80'000;
    const std::array<std::chrono::seconds, 3> jumps = {100s, 200s, 310s};
    for (int step = 0; step < 4 * kPhaseSteps; ++step) {
        // The clock jumps at steps 80,000, 160,000 and 240,000, which select jumps 0, 1 and 2. The
        // last, 310 s, is longer than the expiry, so everything committed before it has expired.
        if (step > 0 && step % kPhaseSteps == 0) clock->advance(jumps[step / kPhaseSteps - 1]);
        clock->advance(std::chrono::microseconds(below(1'000)));
        // Read once after the clock has moved, so that model and ledger judge this step by the
        // same instant.
        const Instant now = clock->now();

        // Each step checks one message, then mostly commits or drops one of
        // the outstanding reservations.
        if (!outstanding.empty() && (outstanding.size() > 48 || chance(0.9))) {
            // Picks at random, so messages are committed in a different order from the one they
            // were reserved in.
            const std::size_t at = below(outstanding.size());
            auto [key, reservation] = std::move(outstanding[at]);
            outstanding.erase(outstanding.begin() + static_cast<std::ptrdiff_t>(at));
            if (chance(0.9)) {
                commit_reservation(reservation);
                model.commit(key, now);
            } else {
                // Nothing is called on the ledger here: the local reservation ends with this block
                // and releases the message, before the check further down.
                model.drop(key);
            }
        }

        LedgerModel::Key key;
        int content = 0;
        if (!recent.empty() && chance(0.1)) {
            // A repeat keeps its sender and id; in three out of ten cases the content is changed
            // by one to provoke a conflict.
            std::tie(key, content) = recent[below(recent.size())];
            if (chance(0.3)) ++content;
        } else {
            // One heavy sender, a few regular ones, and now and then a new one.
            const int sender = chance(0.3)   ? 0
                               : chance(0.5) ? kSenders + next_id
                                             : static_cast<int>(1 + below(kSenders - 1));
            // New senders are numbered from 24 up by next_id, so they meet neither the heavy
            // sender 0 nor the regular ones, 1 to 23. The id rises with each new message and is
            // not used twice.
            key = {sender, next_id++};
            content = static_cast<int>(below(1000));
            if (recent.size() < 512)
                recent.emplace_back(key, content);
            else
                recent[below(recent.size())] = {key, content};
        }
        const std::string sender = "sender" + std::to_string(key.first);
        DedupOutcome outcome =
            ledger->check_and_reserve_message(sender, std::to_string(key.second), kText, std::to_string(content));
        const Kind expected = model.check(key, content, now);
        ASSERT_EQ(outcome.kind, expected) << "step " << step;
        ++seen[outcome.kind];
        // The reservation must outlive this step. Left in the outcome, it would be released at the
        // end of the loop body while the model still counted the message as pending.
        if (outcome.kind == Kind::Fresh) outstanding.emplace_back(key, std::move(*outcome.reservation));
        ASSERT_LE(model.entries(), kDedupCapacity);
        ASSERT_LE(model.load(key.first), kDedupSenderCap);
        most_entries = std::max(most_entries, model.entries());

        // The ledger holds what the model holds.
        if (step % 1024 == 0) {
            const DedupLedgerCounts counts = ledger->counts();
            ASSERT_EQ(counts.pending + counts.committed, model.entries());
            ASSERT_EQ(counts.senders, model.senders());
            ASSERT_EQ(ledger->sender_entries(sender), model.load(key.first));
            ASSERT_EQ(ledger->sender_entries("sender0"), model.load(0));
        }
    }
    // Agreement means little for an answer that did not come up, so all five kinds must have
    // occurred.
    for (Kind kind : {Kind::Fresh, Kind::AlreadySeen, Kind::ContentConflict, Kind::StillDelivering, Kind::Saturated})
        EXPECT_GT(seen[kind], 0u) << kind << " never happened";
    EXPECT_EQ(most_entries, kDedupCapacity) << "the traffic filled the ledger";
}

}  // namespace
}  // namespace korvane::relay::circuit
