/*
 * Checks the registry of queries that wait for a resolver's answer: the sequence numbers it gives
 * out, its order by deadline, its separate order of keys sent over TCP, and what it refuses. The
 * Registry helper makes a real query and a budget reservation for each entry, so a case needs only
 * an ID, a name and a deadline. Lookups build their key from the same ID and name, which finds the
 * entry again.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream/pending_queries.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "userspace_gateway/home_dns/tcp/dns_tcp_fixture.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
namespace rt = platform::runtime;

struct Registry {
    // The counter is the last number given out: starting from 0, the first query gets 1.
    explicit Registry(std::uint64_t counter = 0) : pending(counter) {}
    std::expected<std::uint64_t, errors::ServiceError> add(std::uint16_t id, const char* name, rt::Instant at) {
        const Bytes query = testing::dns_query(id, name);
        auto reservation =
            home_budget::reserve_home_flow(budget, home_budget::HomeReservationKind::DnsObservation, nullptr, 0);
        EXPECT_TRUE(reservation);
        return pending.register_pending_home_dns_query(key(id, name), std::make_shared<const Bytes>(query),
                                                       std::move(*reservation), at,
                                                       [] { return std::optional<HomeDnsObservationToken>{}; });
    }
    // Parses the same bytes that add() registers, so the key matches. The name must form a valid
    // question, since the result is used unchecked.
    static dns::DnsQuestionKey key(std::uint16_t id, const char* name) {
        return *dns::parse_dns_message_single_question(testing::dns_query(id, name), false);
    }
    std::shared_ptr<home_budget::HomeBudget> budget = testing::roomy_budget();
    PendingHomeDnsQueries pending;
};

TEST(PendingHomeDnsQueries, SequencesDeadlinesAndTheTcpKeysInOrder) {
    Registry r;
    const rt::Instant start{};
    // Deadlines, IDs and registration follow three different orders, so no check below can pass by
    // following the wrong one.
    EXPECT_EQ(r.add(9, "a.home.test", start + 3s), std::uint64_t{1});
    EXPECT_EQ(r.add(2, "b.home.test", start + 1s), std::uint64_t{2});
    EXPECT_EQ(r.add(5, "c.home.test", start + 2s), std::uint64_t{3});
    r.pending.mark_sent_over_tcp(Registry::key(9, "a.home.test"));
    r.pending.mark_sent_over_tcp(Registry::key(5, "c.home.test"));
    // The earliest deadline counts whether or not the query went over TCP: ID 2 at 1 s was never
    // marked.
    EXPECT_EQ(r.pending.earliest()->second, Registry::key(2, "b.home.test"));
    EXPECT_EQ(r.pending.smallest_tcp_key(), Registry::key(5, "c.home.test")) << "by ID first";
    auto taken = r.pending.take_pending_home_dns_query(Registry::key(5, "c.home.test"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->sequence, 3u);
    // Taking a query also removes it from the TCP keys, which leaves ID 9; taking it again finds
    // nothing.
    EXPECT_EQ(r.pending.smallest_tcp_key(), Registry::key(9, "a.home.test"));
    EXPECT_FALSE(r.pending.take_pending_home_dns_query(Registry::key(5, "c.home.test")));
    r.pending.take_pending_home_dns_query(Registry::key(2, "b.home.test"));
    // With the deadlines at 1 s and 2 s gone, the one at 3 s is next.
    EXPECT_EQ(r.pending.earliest()->first, start + 3s);
    EXPECT_EQ(r.pending.size(), 1u);
}

TEST(PendingHomeDnsQueries, Refusals) {
    {
        Registry r;
        // The name is the same throughout; the ID alone makes the sixteen keys differ.
        for (std::uint16_t id = 1; id <= 16; ++id)
            EXPECT_TRUE(r.add(id, "a.home.test", rt::Instant{}));
        EXPECT_EQ(errors::to_string(r.add(17, "a.home.test", rt::Instant{}).error()),
                  "VPN protocol error: Home DNS pending query is ambiguous or exceeds its bound");
        EXPECT_EQ(errors::to_string(r.add(3, "a.home.test", rt::Instant{}).error()),
                  "VPN protocol error: Home DNS pending query is ambiguous or exceeds its bound");
    }
    // Leaves exactly one number to give out. The query after it is refused, because the counter
    // would wrap to 0 and numbers would repeat.
    Registry r(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(r.add(1, "a.home.test", rt::Instant{}), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(errors::to_string(r.add(2, "a.home.test", rt::Instant{}).error()),
              "service state error: Home DNS query generation exhausted");
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
