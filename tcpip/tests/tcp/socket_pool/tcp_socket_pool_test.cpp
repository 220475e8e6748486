#include "tcpip/tcp/socket_pool/tcp_socket_pool.hpp"

#include "platform/logging/test_sink.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace korvane::tcpip::tcp::socket_pool {
namespace {

using stack_error::StackIoErrorKind;

std::shared_ptr<TcpSocketPool> pool(std::uint64_t total, std::uint64_t leases, std::uint64_t protect,
                                    std::uint64_t cap) {
    auto made = new_tcp_socket_pool(total, leases, protect, cap);
    EXPECT_TRUE(made.has_value());
    return *made;
}

TcpPoolLease lease_of(const std::shared_ptr<TcpSocketPool>& p) {
    auto lease = acquire_tcp_pool_lease(p);
    EXPECT_TRUE(lease.has_value());
    return *lease;
}

// A permit, or the refusal as an unexpected value.
std::expected<TcpPoolPermit, TcpPoolRefusal> permit_of(const TcpPoolLease& lease) {
    auto outcome = acquire_tcp_pool_permit(lease);
    EXPECT_TRUE(outcome.has_value());
    if (auto* refusal = std::get_if<TcpPoolRefusal>(&*outcome)) {
        return std::unexpected(*refusal);
    }
    return std::move(std::get<TcpPoolPermit>(*outcome));
}

TEST(TcpSocketPoolTest, ConstructionSplitsProtectedAndElasticCapacity) {
    auto p = pool(512, 16, 8, 128);
    EXPECT_EQ(p->elastic_capacity(), 384u);
    EXPECT_EQ(p->active_leases(), 0u);
    EXPECT_EQ(p->elastic_in_use(), 0u);

    struct Case {
        std::uint64_t total, leases, protect, cap;
        std::string_view text;
    };
    const Case refused[] = {
        {100, 16, 8, 8, kProtectedExceedsPool},
        {512, std::uint64_t{1} << 40, std::uint64_t{1} << 30, 8, kProtectedExceedsPool},
        {512, 16, 8, 4, kLeaseCapacityExceedsPolicy},
        {512, 16, 8, 600, kLeaseCapacityExceedsPolicy},
    };
    for (const Case& c : refused) {
        auto made = new_tcp_socket_pool(c.total, c.leases, c.protect, c.cap);
        ASSERT_FALSE(made.has_value()) << c.total << "/" << c.leases << "/" << c.protect << "/" << c.cap;
        EXPECT_EQ(made.error().message(), c.text);
        EXPECT_EQ(made.error().kind(), StackIoErrorKind::InvalidInput);
    }
}

TEST(TcpSocketPoolTest, LeasesAreRefusedAtTheLimitUntilTheLastHandleGoes) {
    auto p = pool(64, 2, 8, 32);
    std::optional<TcpPoolLease> first = lease_of(p);
    const TcpPoolLease second = lease_of(p);
    auto third = acquire_tcp_pool_lease(p);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().message(), kLeaseCapacityExhausted);
    EXPECT_EQ(third.error().kind(), StackIoErrorKind::WouldBlock);

    // A permit is a handle too: the lease stays out until it goes.
    std::optional<TcpPoolPermit> permit = std::move(*permit_of(*first));
    first.reset();
    EXPECT_FALSE(acquire_tcp_pool_lease(p).has_value());
    permit.reset();
    EXPECT_EQ(p->active_leases(), 1u);
    EXPECT_TRUE(acquire_tcp_pool_lease(p).has_value());
}

TEST(TcpSocketPoolTest, PermitsBeyondTheProtectedShareDrawOnTheElasticReserve) {
    auto p = pool(512, 16, 8, 128);
    const TcpPoolLease lease = lease_of(p);
    std::vector<TcpPoolPermit> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::move(*permit_of(lease)));
    }
    EXPECT_EQ(p->elastic_in_use(), 0u);
    held.push_back(std::move(*permit_of(lease)));
    EXPECT_EQ(p->elastic_in_use(), 1u);
    // Releasing the ninth (held 9 -> 8) returns the elastic unit.
    held.pop_back();
    EXPECT_EQ(p->elastic_in_use(), 0u);
    EXPECT_EQ(lease.sockets_held(), 8u);

    while (held.size() < 128) {
        held.push_back(std::move(*permit_of(lease)));
    }
    EXPECT_EQ(p->elastic_in_use(), 120u);
    const auto refused = permit_of(lease);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (TcpPoolRefusal{TcpPoolRefusal::Kind::SharedLeaseCapacity, 128}));
}

TEST(TcpSocketPoolTest, AnExhaustedReserveRefusesOnlyLeasesAboveTheirProtectedShare) {
    // Elastic capacity 4: 20 - 2 x 8.
    auto p = pool(20, 2, 8, 16);
    const TcpPoolLease greedy = lease_of(p);
    const TcpPoolLease modest = lease_of(p);
    std::vector<TcpPoolPermit> held;
    for (int i = 0; i < 12; ++i) {
        held.push_back(std::move(*permit_of(greedy)));
    }
    EXPECT_EQ(p->elastic_in_use(), 4u);
    const auto refused = permit_of(greedy);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (TcpPoolRefusal{TcpPoolRefusal::Kind::SharedElasticCapacity, 4}));
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(permit_of(modest).has_value()) << i;
    }
    EXPECT_FALSE(permit_of(greedy).has_value());
}

TEST(TcpSocketPoolTest, UnderflowsAreLoggedAndChangeNothing) {
    platform::logging::TestSink sink;
    auto p = pool(20, 2, 0, 16);
    {
        // A lease's state that the pool never counted, holding nothing.
        detail::LeaseState stray(p);
        release_tcp_pool_permit(stray);
        EXPECT_EQ(sink.count(kPoolTarget, kSocketUnderflow), 1u);
        EXPECT_EQ(stray.sockets_held, 0u);

        // Above its protected share while the reserve reads 0.
        stray.sockets_held = 1;
        release_tcp_pool_permit(stray);
        EXPECT_EQ(sink.count(kPoolTarget, kElasticUnderflow), 1u);
        EXPECT_EQ(stray.sockets_held, 1u);
        EXPECT_EQ(p->elastic_in_use(), 0u);
    }
    // Its return finds no lease out.
    EXPECT_EQ(sink.count(kPoolTarget, kLeaseUnderflow), 1u);
    EXPECT_EQ(p->active_leases(), 0u);
    EXPECT_EQ(sink.events().size(), 3u);
    for (const auto& event : sink.events()) {
        EXPECT_EQ(event.level, platform::logging::Level::error) << event.message;
    }
}

TEST(TcpSocketPoolTest, ConcurrentLeasesAndPermitsReturnEveryCount) {
    auto p = pool(64, 4, 4, 24);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([p, t] {
            std::mt19937 rng(static_cast<unsigned>(t) + 1);
            std::optional<TcpPoolLease> lease;
            std::vector<TcpPoolPermit> permits;
            for (int step = 0; step < 4000; ++step) {
                switch (rng() % 4) {
                    case 0:
                        if (!lease) {
                            if (auto got = acquire_tcp_pool_lease(p)) lease = *got;
                        } else if (rng() % 8 == 0) {
                            lease.reset();
                        }
                        break;
                    case 1:
                    case 2:
                        if (lease) {
                            if (auto got = acquire_tcp_pool_permit(*lease)) {
                                if (auto* permit = std::get_if<TcpPoolPermit>(&*got)) {
                                    permits.push_back(std::move(*permit));
                                }
                            }
                        }
                        break;
                    default:
                        if (!permits.empty()) {
                            permits.erase(permits.begin() + static_cast<std::ptrdiff_t>(rng() % permits.size()));
                        }
                }
                ASSERT_LE(p->elastic_in_use(), p->elastic_capacity());
                ASSERT_LE(p->active_leases(), p->max_leases());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(p->active_leases(), 0u);
    EXPECT_EQ(p->elastic_in_use(), 0u);
}

}  // namespace
}  // namespace korvane::tcpip::tcp::socket_pool
