#include "corvat/network/stream_state/stream_state_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvane::corvat::network::stream_state {
namespace {

using E = StreamStateError;

constexpr std::uint64_t kMiB = 1u << 20;
const std::string kIdentity = "aIdentityOfTheRecipient0000000000000000000";
const std::string kSender = "peerSendingTheFrames0000000000000000000000";

StreamMessage bytes(std::size_t size, std::uint8_t fill = 7) {
    return StreamMessage(size, fill);
}

std::string name(std::string_view stem, int n) {
    return std::string(stem) + std::to_string(n);
}

class StreamStateRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_.create_identity_stream_state(kIdentity)); }

    std::expected<void, E> retain(std::string_view sender, std::string_view alias, const StreamMessage& message,
                                  std::string_view identity = kIdentity) {
        return store_.retain_stream_message(identity, sender, alias, message);
    }

    // A refusal with `error` that left every count as it was.
    void expect_refused(const std::expected<void, E>& outcome, E error) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), error) << to_string(outcome.error());
        EXPECT_EQ(store_.total_usage(), before_);
    }

    void remember_usage() { before_ = store_.total_usage(); }

    StreamStateRegistry store_;
    StreamStateUsage before_;
};

TEST(StreamStateError, EachKindHasItsFixedText) {
    const std::vector<std::pair<E, std::string_view>> rows{
        {E::InvalidIdentityOrAlias, "Invalid stream identity or alias"},
        {E::RecipientNotRegistered, "Stream recipient is not registered"},
        {E::IdentityCapacity, "Stream identity capacity reached"},
        {E::AliasCapacity, "Stream alias capacity reached"},
        {E::ByteCapacity, "Stream retained byte capacity reached"},
        {E::Allocation, "Stream allocation failed"},
        {E::Unavailable, "Stream state is unavailable"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
        EXPECT_EQ(to_string(rows[i].first), rows[i].second);
    }
    EXPECT_EQ(debug_form(E::ByteCapacity), "ByteCapacity");
}

// Each retain counts its message, a new alias its name and 40 bytes, and
// every slot the alias's ring grows by 24 bytes (1, 2, 4, ... slots).
TEST_F(StreamStateRegistryTest, AnEmptyAliasMeansDefaultAndEachRetainCountsItsExactCost) {
    ASSERT_TRUE(retain(kSender, "", bytes(10)));
    EXPECT_EQ(store_.identity_usage(kIdentity), (StreamStateUsage{1, 10 + 7 + 40 + 24}));
    ASSERT_TRUE(retain(kSender, "default", bytes(10)));  // ring 1 -> 2
    ASSERT_TRUE(retain(kSender, "", bytes(10)));         // ring 2 -> 4
    ASSERT_TRUE(retain(kSender, "", bytes(10)));         // room left
    EXPECT_EQ(store_.identity_usage(kIdentity), (StreamStateUsage{1, 4 * 10 + 7 + 40 + 4 * 24}));
    EXPECT_EQ(store_.retained_messages(kIdentity, kSender, "default")->size(), 4u);
    EXPECT_EQ(store_.retained_messages(kIdentity, kSender, ""),
              store_.retained_messages(kIdentity, kSender, "default"));
    EXPECT_EQ(store_.total_usage(), store_.identity_usage(kIdentity));
}

TEST_F(StreamStateRegistryTest, SendersOfOneTo255BytesAndAliasesUpTo255BytesAreAccepted) {
    const std::vector<std::tuple<std::string, std::string, bool>> rows{
        {"", "a", false},
        {std::string(256, 's'), "a", false},
        {"s", std::string(256, 'a'), false},
        {"s", "a", true},
        {std::string(255, 's'), std::string(255, 'a'), true},
    };
    for (const auto& [sender, alias, accepted] : rows) {
        remember_usage();
        const auto outcome = retain(sender, alias, bytes(1));
        if (accepted)
            EXPECT_TRUE(outcome) << sender.size() << "-byte sender, " << alias.size() << "-byte alias";
        else
            expect_refused(outcome, E::InvalidIdentityOrAlias);
    }
}

// A message above 4 MiB is refused before anything is looked up; one of
// exactly 4 MiB is refused by the stream's count, which also holds the new
// alias (its name and 40 bytes) and its first slot (24 bytes).
TEST_F(StreamStateRegistryTest, FourMebibytesIsTooMuchOnceTheAliasAndRingAreCounted) {
    remember_usage();
    expect_refused(retain(kSender, "", bytes(4 * kMiB + 1)), E::ByteCapacity);
    expect_refused(retain(kSender, "", bytes(4 * kMiB + 1), "never-registered"), E::ByteCapacity);
    expect_refused(retain(kSender, "", bytes(4 * kMiB)), E::ByteCapacity);
    const std::size_t largest = 4 * kMiB - (7 + 40 + 24);
    expect_refused(retain(kSender, "", bytes(largest + 1)), E::ByteCapacity);
    ASSERT_TRUE(retain(kSender, "", bytes(largest)));
    EXPECT_EQ(store_.identity_usage(kIdentity)->bytes, 4 * kMiB);
    EXPECT_FALSE(store_.retained_messages(kIdentity, "another", "")) << "a refused stream is not kept";
}

TEST_F(StreamStateRegistryTest, TheSeventeenthAliasOfAStreamIsRefused) {
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(retain(kSender, name("alias", i), bytes(1)));
    remember_usage();
    expect_refused(retain(kSender, "alias16", bytes(1)), E::AliasCapacity);
    EXPECT_FALSE(store_.retained_messages(kIdentity, kSender, "alias16"));
    EXPECT_TRUE(retain(kSender, "alias3", bytes(1))) << "an alias it has still takes messages";
    EXPECT_TRUE(retain("second sender", "alias16", bytes(1))) << "the bound is per stream";
}

TEST_F(StreamStateRegistryTest, TheSixtyFifthAliasOfAnIdentityIsRefused) {
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(retain(name("sender", i / 16), name("alias", i), bytes(1)));
    remember_usage();
    expect_refused(retain("sender4", "alias64", bytes(1)), E::AliasCapacity);
    EXPECT_FALSE(store_.retained_messages(kIdentity, "sender4", "alias64")) << "the new stream was taken out again";
    EXPECT_TRUE(retain("sender0", "alias0", bytes(1)));
}

TEST_F(StreamStateRegistryTest, TheTwoHundredFiftySeventhAliasOverallIsRefused) {
    for (int id = 1; id < 5; ++id)
        ASSERT_TRUE(store_.create_identity_stream_state(name("identity", id)));
    int alias = 0;
    for (int id = 1; id <= 4; ++id)
        for (int i = 0; i < 64; ++i, ++alias)
            ASSERT_TRUE(retain(name("sender", i / 16), name("alias", alias), bytes(1), name("identity", id)));
    remember_usage();
    EXPECT_EQ(before_.aliases, 256u);
    expect_refused(retain(kSender, "one more", bytes(1)), E::AliasCapacity);
    store_.remove_identity_stream_state("identity4");
    EXPECT_EQ(store_.total_usage().aliases, 192u);
    EXPECT_TRUE(retain(kSender, "one more", bytes(1)));
}

TEST_F(StreamStateRegistryTest, The2049thMessageOfAnAliasDropsTheOldest) {
    for (int i = 0; i < 2048; ++i)
        ASSERT_TRUE(retain(kSender, "a", bytes(static_cast<std::size_t>(1 + i % 3), static_cast<std::uint8_t>(i))));
    const StreamStateUsage full = *store_.identity_usage(kIdentity);
    ASSERT_TRUE(retain(kSender, "a", bytes(5, 0xEE)));
    const auto held = *store_.retained_messages(kIdentity, kSender, "a");
    ASSERT_EQ(held.size(), 2048u);
    EXPECT_EQ(held.front(), bytes(2, 1)) << "the first message went";
    EXPECT_EQ(held.back(), bytes(5, 0xEE));
    // No growth past 2,048 slots: the new message replaces the first (1 byte).
    EXPECT_EQ(store_.identity_usage(kIdentity), (StreamStateUsage{1, full.bytes + 5 - 1}));
}

TEST_F(StreamStateRegistryTest, IdentityAndTotalByteBoundsHold) {
    const auto three = bytes(3 * kMiB);
    ASSERT_TRUE(retain("s1", "", three));
    ASSERT_TRUE(retain("s2", "", three));
    remember_usage();
    expect_refused(retain("s3", "", three), E::ByteCapacity);  // 9 MiB for one identity

    for (int id = 1; id <= 2; ++id)
        ASSERT_TRUE(store_.create_identity_stream_state(name("identity", id)));
    ASSERT_TRUE(retain("s1", "", three, "identity1"));
    ASSERT_TRUE(retain("s2", "", three, "identity1"));
    ASSERT_TRUE(retain("s1", "", three, "identity2"));
    remember_usage();
    expect_refused(retain("s2", "", three, "identity2"), E::ByteCapacity);  // 18 MiB in all
    EXPECT_TRUE(retain("s2", "", bytes(kMiB / 2), "identity2"));
}

TEST_F(StreamStateRegistryTest, OnlyRegisteredIdentitiesRetainAndAtMostSixtyFourHaveAState) {
    remember_usage();
    expect_refused(retain(kSender, "", bytes(1), "never-registered"), E::RecipientNotRegistered);
    for (int id = 1; id < 64; ++id)
        ASSERT_TRUE(store_.create_identity_stream_state(name("identity", id)));
    const auto outcome = store_.create_identity_stream_state("identity64");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), E::IdentityCapacity);
    EXPECT_EQ(to_string(outcome.error()), "Stream identity capacity reached");
    EXPECT_FALSE(store_.identity_usage("identity64"));

    // Creating an identity's state again starts it empty.
    ASSERT_TRUE(retain(kSender, "", bytes(100)));
    ASSERT_TRUE(store_.create_identity_stream_state(kIdentity));
    EXPECT_EQ(store_.identity_usage(kIdentity), StreamStateUsage{});
    EXPECT_EQ(store_.total_usage(), StreamStateUsage{});

    store_.remove_identity_stream_state("identity1");
    EXPECT_TRUE(store_.create_identity_stream_state("identity64"));
    store_.remove_identity_stream_state(kIdentity);
    expect_refused(retain(kSender, "", bytes(1)), E::RecipientNotRegistered);
}

// Retains racing on many threads: the count of the 256 aliases in total is
// kept exactly, although each of the five identities could take 64.
TEST(StreamStateRegistry, ConcurrentRetainsNeverPassTheTotalBound) {
    StreamStateRegistry store;
    for (int id = 0; id < 5; ++id)
        ASSERT_TRUE(store.create_identity_stream_state(name("identity", id)));
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, &accepted, t] {
            for (int i = 0; i < 100; ++i) {
                const int n = t * 100 + i;
                const StreamMessage message(1, 1);
                if (store.retain_stream_message(name("identity", n % 5), name("sender", n % 7), name("alias", n),
                                                message))
                    accepted.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(accepted.load(), 256);
    EXPECT_EQ(store.total_usage().aliases, 256u);
}

}  // namespace
}  // namespace korvane::corvat::network::stream_state
