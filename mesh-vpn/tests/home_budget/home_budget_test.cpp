// The Home budget: its sizing for the memory sizes the gateway meets, the
// shared socket pool and stack charge rules, every reservation kind's
// per-device and total limits, Home stacks with their pool leases, and
// refunds from many threads at once.
#include "mesh_vpn/home_budget/home_budget.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "mesh_vpn/home_budget/forwarding_memory.hpp"

namespace {

using namespace korvane::mesh_vpn::home_budget;
using korvane::mesh_vpn::errors::to_string;

// Creates budgets from chosen memory sizes, takes reservations until a limit refuses them, and
// checks that dropping them restores the starting counts. A budget starts with a committed amount
// already charged, and reservations add to it up to a ceiling of a quarter of the memory. A
// reservation is a move-only style holder: its charge goes back when the last owner is destroyed
// or releases it early. Stack reservations also hold a lease on a TCP socket pool shared by the
// whole budget, so the tests watch that pool's lease count alongside the budget's own counts.
constexpr std::uint64_t kGiB = 1ull << 30;

// Returns null after recording a failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. Callers therefore assert the pointer before using it.
std::shared_ptr<HomeBudget> gateway_budget(std::uint64_t memory) {
    auto budget = new_home_budget(kGatewayPacketBuffers, kGatewayFixedBytes, memory);
    EXPECT_TRUE(budget) << to_string(budget.error());
    return budget ? *budget : nullptr;
}

template <class T>
std::string error_text(const std::expected<T, korvane::mesh_vpn::errors::ServiceError>& result) {
    // The placeholder keeps an unexpected success readable in the failure output and avoids
    // calling error() on a result that holds a value.
    return result ? std::string("(succeeded)") : to_string(result.error());
}

// The figures are linked: 16 sockets at 1,411,160 bytes make 22,578,560, and adding the 6,582,805
// beyond delivery gives the 29,161,365 budget of one stack. A change to one of them shifts the
// sizing table below as well.
TEST(HomeBudgetSizing, FixedChargesOfTheStack) {
    EXPECT_EQ(tcp_socket_delivery_memory().value(), 1'411'160u);
    EXPECT_EQ(gateway_tcp_memory_budget().value(), 29'161'365u);
    EXPECT_EQ(memory_beyond_delivery_reservations().value(), 6'582'805u);
    EXPECT_EQ(kDnsReserve, 15'497'632u);
}

struct SizingRow {
    const char* name;
    std::uint64_t memory;
    std::uint64_t stacks;
    std::uint64_t flow_units;
    std::uint64_t device_share;
    // For this and the next field, nullopt means the row does not check the figure.
    std::optional<std::uint64_t> committed;
    std::optional<std::uint64_t> tcp_connection_limit;
};

class HomeBudgetSizingTable : public testing::TestWithParam<SizingRow> {};

TEST_P(HomeBudgetSizingTable, GivesTheStatedCapacities) {
    const SizingRow& row = GetParam();
    const auto budget = gateway_budget(row.memory);
    ASSERT_TRUE(budget);
    EXPECT_EQ(budget->home_stacks(), row.stacks);
    // Each stack brings 16 sockets to the shared pool.
    EXPECT_EQ(budget->tcp_sockets(), row.stacks * 16);
    EXPECT_EQ(budget->flow_units(), row.flow_units);
    EXPECT_EQ(budget->device_flow_share(), row.device_share);
    EXPECT_EQ(budget->memory_ceiling(), row.memory / 4);
    if (row.committed) {
        EXPECT_EQ(budget->committed(), *row.committed);
    }
    // A new budget has nothing reserved, so its used memory equals the committed amount. Later
    // tests rely on this as the state to return to.
    EXPECT_EQ(budget->counts().memory_used, budget->committed());
    const auto& pool = budget->shared_tcp_capacity();
    EXPECT_EQ(pool->max_leases(), row.stacks);
    EXPECT_EQ(pool->protected_per_lease(), 4u);
    if (row.tcp_connection_limit) {
        EXPECT_EQ(forwarding_memory_for(row.memory).value().tcp_connection_limit, *row.tcp_connection_limit);
    }
}

// Committed memory grows by 22,578,560 per stack, the delivery memory of 16 sockets: 90,204,455
// for one stack and 135,361,575 for three. Flow units fit what remains. At 1 GiB the ceiling is
// 268,435,456; subtracting the committed bytes, three stacks at 6,582,805 and the DNS reserve of
// 15,497,632 leaves 97,827,834, which holds 22 flows of 4,344,846 bytes. The device share is a
// quarter of the flows, here 5. Stacks stop at 16 and flows at 512, so larger memory raises only
// the ceiling and the connection limit.
INSTANTIATE_TEST_SUITE_P(
    Memory, HomeBudgetSizingTable,
    testing::Values(SizingRow{"smallest", 518'657'104, 1, 4, 1, 90'204'455, std::nullopt},
                    SizingRow{"one_gib", 1 * kGiB, 3, 22, 5, 135'361'575, 190},
                    SizingRow{"two_gib", 2 * kGiB, 7, 57, 14, std::nullopt, std::nullopt},
                    SizingRow{"four_gib", 4 * kGiB, 16, 120, 30, std::nullopt, std::nullopt},
                    SizingRow{"eight_gib", 8 * kGiB, 16, 367, 91, std::nullopt, std::nullopt},
                    SizingRow{"sixteen_gib", 16 * kGiB, 16, 512, 128, 428'882'855, 3'043},
                    SizingRow{"below_connection_cap", 282'231'999'996, 16, 512, 128, 428'882'855, 49'999},
                    SizingRow{"connection_cap", 282'232'000'000, 16, 512, 128, 428'882'855, 50'000},
                    SizingRow{"largest", UINT64_MAX, 16, 512, 128, 428'882'855, 50'000}),
    [](const testing::TestParamInfo<SizingRow>& info) { return std::string(info.param.name); });

// One byte under the smallest working size drops the quarter from 129,664,276 to 129,664,275,
// which is one byte short of the minimum.
TEST(HomeBudgetSizing, RefusesTooLittleMemoryAndOverflowingArguments) {
    EXPECT_EQ(error_text(new_home_budget(kGatewayPacketBuffers, kGatewayFixedBytes, 518'657'103)),
              "service state error: Home forwarding capacity requires 129664276 application bytes and 16 TCP "
              "sockets, but 129664275 bytes and 256 sockets are available");
    // The largest integer is put in each size argument in turn, so the additions must be checked
    // and must not wrap to a small, acceptable total.
    EXPECT_EQ(error_text(new_home_budget(UINT64_MAX, 0, UINT64_MAX)),
              "service state error: Home forwarding capacity calculation overflow");
    EXPECT_EQ(error_text(new_home_budget(0, UINT64_MAX, UINT64_MAX)),
              "service state error: Home forwarding capacity calculation overflow");
    EXPECT_EQ(error_text(forwarding_memory_for(0)),
              "service state error: cannot determine memory available for userspace forwarding");
    // A quarter of 5,644,639 is 1,411,159, one byte less than a socket needs; one more byte of
    // memory gives exactly one connection.
    EXPECT_EQ(error_text(forwarding_memory_for(5'644'639)),
              "service state error: detected memory 5644639 bytes cannot cover a userspace TCP socket reservation "
              "of 1411160 bytes within its memory budget");
    EXPECT_EQ(forwarding_memory_for(5'644'640).value(), (ForwardingMemory{1, 5'644'640}));
}

TEST(HomeBudgetSizing, FlowShareAndSharedSocketPool) {
    // The share is a quarter rounded down, so three flows would leave a device with none, and that
    // is refused. From 512 flows upwards the share stays at 128.
    EXPECT_EQ(error_text(home_forwarding_flow_share(3)),
              "service state error: Home forwarding capacity calculation overflow");
    EXPECT_EQ(home_forwarding_flow_share(4).value(), 1u);
    EXPECT_EQ(home_forwarding_flow_share(511).value(), 127u);
    EXPECT_EQ(home_forwarding_flow_share(512).value(), 128u);
    EXPECT_EQ(home_forwarding_flow_share(100'000).value(), 128u);

    const auto four = shared_tcp_pool(64, 4).value();
    EXPECT_EQ(four->protected_per_lease(), 4u);
    EXPECT_EQ(four->lease_socket_cap(), 16u);
    EXPECT_EQ(four->max_leases(), 4u);
    const auto five = shared_tcp_pool(80, 5).value();
    EXPECT_EQ(five->protected_per_lease(), 4u);
    // Both caps are a quarter of the pool: 16 of 64 and 20 of 80.
    EXPECT_EQ(five->lease_socket_cap(), 20u);
    // Fewer than 16 sockets: a lease may take them all.
    EXPECT_EQ(shared_tcp_pool(12, 3).value()->lease_socket_cap(), 12u);
    // Each lease is promised four sockets. Twelve sockets cover three leases exactly, as above,
    // but not four, which would need 16. An empty pool and a pool with no leases are refused too.
    for (const auto& [sockets, classes] : {std::pair{12, 4}, {0, 1}, {16, 0}}) {
        EXPECT_EQ(error_text(shared_tcp_pool(sockets, classes)),
                  "service state error: Home forwarding capacity calculation overflow")
            << sockets << " sockets, " << classes << " classes";
    }
}

// ---- Reservations -----------------------------------------------------------

struct LimitRow {
    const char* name;
    HomeReservationKind kind;
    std::uint64_t amount;
    // In every row the total is four times this, so four devices fill the total exactly.
    std::uint64_t device_limit;
    std::uint64_t total_limit;
    // Text without the "service state error: " prefix, which the test adds.
    std::string device_refusal;
};

class HomeReservationLimits : public testing::TestWithParam<LimitRow> {};

// Each device fills its share; one more from it is refused with the
// device's text while the totals still have room; devices then fill the
// total, and one more from a fresh device is refused as busy.
TEST_P(HomeReservationLimits, DeviceShareThenTotal) {
    const LimitRow& row = GetParam();
    // Large enough that counts, not memory, set the limit: even 512 UDP flows need about 2.2 GB,
    // under the room left below the 4 GiB ceiling.
    const auto budget = gateway_budget(16 * kGiB);
    ASSERT_TRUE(budget);
    std::vector<HomeReservation> held;
    std::vector<std::shared_ptr<HomeDeviceShare>> devices;
    while (held.size() < row.total_limit) {
        devices.push_back(new_home_device_share());
        for (std::uint64_t i = 0; i < row.device_limit && held.size() < row.total_limit; ++i) {
            auto reservation = reserve_home_flow(budget, row.kind, devices.back(), row.amount);
            ASSERT_TRUE(reservation) << to_string(reservation.error()) << " at " << held.size();
            held.push_back(std::move(*reservation));
        }
        // Skipped for the last device, whose share and the total run out together; the device's
        // own refusal can be told apart only while the total has room. For UDP flows it is checked
        // at 128, 256 and 384 held.
        if (held.size() < row.total_limit) {
            EXPECT_EQ(error_text(reserve_home_flow(budget, row.kind, devices.back(), row.amount)),
                      "service state error: " + row.device_refusal);
        }
    }
    // The kind's numeric value is its position in the count arrays.
    const auto index = static_cast<std::size_t>(row.kind);
    EXPECT_EQ(budget->counts().reserved[index], row.total_limit);
    EXPECT_EQ(budget->counts().memory_used, budget->committed() + row.total_limit * row.amount);
    EXPECT_EQ(error_text(reserve_home_flow(budget, row.kind, new_home_device_share(), row.amount)),
              "service state error: Home forwarding capacity is busy");
    // The reservation dropped belongs to the last device, so the first device's count is still
    // full when it is checked below.
    held.pop_back();
    // The new reservation is a temporary, refunded at the end of this statement, so it does not
    // affect the later counts.
    EXPECT_TRUE(reserve_home_flow(budget, row.kind, new_home_device_share(), row.amount));
    EXPECT_EQ(budget->device_counts(*devices.front())[index], row.device_limit);
    held.clear();
    // Fields left out of the initialiser are zero, so this also checks every other count in the
    // structure.
    EXPECT_EQ(budget->counts(), HomeBudgetCounts{.memory_used = budget->committed()});
    EXPECT_EQ(budget->device_counts(*devices.front())[index], 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HomeReservationLimits,
                         testing::Values(LimitRow{"udp_flow", HomeReservationKind::UdpFlow, kUdpFlowUnit, 128, 512,
                                                  "Home device UDP flow share is exhausted"},
                                         LimitRow{"dns_udp_query", HomeReservationKind::DnsUdpQuery, kDnsUdpQueryCharge,
                                                  32, 128, "Home device DNS query share is exhausted"},
                                         LimitRow{"dns_tcp_query", HomeReservationKind::DnsTcpQuery, kDnsTcpQueryCharge,
                                                  8, 32, "Home device DNS query share is exhausted"},
                                         LimitRow{"dns_observer", HomeReservationKind::DnsObserver, kDnsObserverCharge,
                                                  4, 16, "Home device DNS observer share is exhausted"}),
                         [](const testing::TestParamInfo<LimitRow>& info) { return std::string(info.param.name); });

TEST(HomeReservation, WrappersObservationsAndInvalidKinds) {
    const auto budget = gateway_budget(1 * kGiB);
    ASSERT_TRUE(budget);
    const auto device = new_home_device_share();
    {
        auto flow = reserve_home_udp_flow(budget, device).value();
        auto udp_query = reserve_home_dns_udp_query(budget, device).value();
        auto tcp_query = reserve_home_flow_budget(budget, device).value();
        EXPECT_EQ(flow.kind(), HomeReservationKind::UdpFlow);
        EXPECT_EQ(flow.amount(), 4'344'846u);
        EXPECT_EQ(udp_query.amount(), 33'376u);
        EXPECT_EQ(tcp_query.amount(), 279'116u);
        // Positions 1, 2 and 3 are the UDP flow, the DNS query over UDP and the DNS query over
        // TCP.
        EXPECT_EQ(budget->device_counts(*device), (std::array<std::uint64_t, 6>{0, 1, 1, 1, 0, 0}));
        // A moved reservation refunds once, from its last owner.
        HomeReservation moved = std::move(flow);
        // The target was just moved from and owns nothing, so taking over the query must not
        // refund the flow. The count of one below is the flow now held by the other variable.
        flow = std::move(udp_query);
        EXPECT_EQ(budget->counts().reserved[1], 1u);
        // A refund made early is not made again when the holder drops it.
        release_home_reservation(tcp_query);
        release_home_reservation(tcp_query);
        EXPECT_EQ(budget->counts().reserved[3], 0u);
        EXPECT_EQ(budget->device_counts(*device)[3], 0u);
        // Two charges remain, the flow and the UDP query, each under a different variable than the
        // one that first received it.
        EXPECT_EQ(budget->counts().memory_used, budget->committed() + 4'344'846u + 33'376u);
    }
    EXPECT_EQ(budget->counts(), HomeBudgetCounts{.memory_used = budget->committed()});
    // A 1 GiB budget holds 22 flows, 5 per device.
    std::vector<HomeReservation> flows;
    // Four devices take 5 flows each and the fifth takes the last 2. A fresh device is then
    // refused by the total, since its own share is untouched.
    for (int device_index = 0; device_index < 5; ++device_index) {
        const auto other = new_home_device_share();
        for (int i = 0; i < 5 && flows.size() < 22; ++i)
            flows.push_back(reserve_home_udp_flow(budget, other).value());
    }
    EXPECT_EQ(error_text(reserve_home_udp_flow(budget, new_home_device_share())),
              "service state error: Home forwarding capacity is busy");

    // Observations: 256 in all, no device share.
    std::vector<HomeReservation> observations;
    for (int i = 0; i < 256; ++i) {
        // A zero charge leaves the count as the only limit, so these fit although the flows above
        // are still held.
        auto observation = reserve_home_flow(budget, HomeReservationKind::DnsObservation, nullptr, 0);
        ASSERT_TRUE(observation) << i;
        EXPECT_EQ(observation->device(), nullptr);
        observations.push_back(std::move(*observation));
    }
    EXPECT_EQ(error_text(reserve_home_flow(budget, HomeReservationKind::DnsObservation, nullptr, 0)),
              "service state error: Home forwarding capacity is busy");

    // Stacks are not accepted through the flow call; they go through reserve_home_stack, which
    // also takes the pool lease.
    EXPECT_EQ(error_text(reserve_home_flow(budget, HomeReservationKind::HomeStack, device, 0)),
              "service state error: invalid Home flow reservation");
    // The count arrays have six entries, so 6 is the first value that would index past them.
    EXPECT_EQ(error_text(reserve_home_flow(budget, static_cast<HomeReservationKind>(6), device, 0)),
              "service state error: invalid Home flow reservation");
    // Observers are limited per device and need one, unlike observations, which are reserved
    // without.
    EXPECT_EQ(error_text(reserve_home_flow(budget, HomeReservationKind::DnsObserver, nullptr, kDnsObserverCharge)),
              "service state error: invalid Home flow reservation");
    // All 256 observations are still held here, yet the answer is overflow and not busy, so the
    // arithmetic is checked before the count.
    EXPECT_EQ(error_text(reserve_home_flow(budget, HomeReservationKind::DnsObservation, nullptr, UINT64_MAX)),
              "service state error: Home forwarding capacity calculation overflow");
    // A charge past the ceiling is refused whatever the counts.
    EXPECT_EQ(error_text(reserve_home_flow(budget, HomeReservationKind::DnsObserver, device, budget->memory_ceiling())),
              "service state error: Home forwarding capacity is busy");
    // The refused observer must leave nothing charged to the device.
    EXPECT_EQ(budget->device_counts(*device)[4], 0u);
}

TEST(HomeStackReservation, LeasesTheSharedPoolUpToSixteenStacks) {
    const auto budget = gateway_budget(16 * kGiB);
    ASSERT_TRUE(budget);
    std::vector<HomeReservation> stacks;
    for (std::uint16_t i = 0; i < 16; ++i) {
        // Each stack gets a different value, so the check on stack_value shows that a reservation
        // keeps its own.
        auto stack = reserve_home_stack(budget, static_cast<std::uint16_t>(1280 + i));
        ASSERT_TRUE(stack) << to_string(stack.error()) << " at " << i;
        EXPECT_EQ(stack->kind(), HomeReservationKind::HomeStack);
        EXPECT_EQ(stack->amount(), 6'582'805u);
        EXPECT_EQ(stack->stack_value(), 1280 + i);
        ASSERT_TRUE(stack->tcp_pool_lease());
        EXPECT_EQ(stack->tcp_pool_lease()->pool(), budget->shared_tcp_capacity());
        stacks.push_back(std::move(*stack));
    }
    EXPECT_EQ(budget->shared_tcp_capacity()->active_leases(), 16u);
    const HomeBudgetCounts full = budget->counts();
    EXPECT_EQ(full.stacks_reserved, 16u);
    // Each stack takes 32 channel units, so 16 stacks use 512.
    EXPECT_EQ(full.channels_reserved, 512u);
    EXPECT_EQ(full.memory_used, budget->committed() + 16 * 6'582'805u);
    EXPECT_EQ(error_text(reserve_home_stack(budget, 1500)), "service state error: Home forwarding capacity is busy");
    // A refusal must be complete: no count may stay raised from a partly made reservation.
    EXPECT_EQ(budget->counts(), full);

    // Erasing from the middle move-assigns each later stack one place down. An assignment has to
    // refund what the target held before taking over the next one, or the lease count would not
    // fall by exactly one.
    stacks.erase(stacks.begin() + 3);
    EXPECT_EQ(budget->shared_tcp_capacity()->active_leases(), 15u);
    EXPECT_TRUE(reserve_home_stack(budget, 1500));
    stacks.clear();
    EXPECT_EQ(budget->counts(), HomeBudgetCounts{.memory_used = budget->committed()});
    EXPECT_EQ(budget->shared_tcp_capacity()->active_leases(), 0u);
}

TEST(HomeStackReservation, LastUnitsGrantedThenBusyAndAClosedBudgetRefusesAll) {
    const auto budget = gateway_budget(16 * kGiB);
    ASSERT_TRUE(budget);
    std::vector<HomeReservation> held;
    for (int i = 0; i < 15; ++i)
        held.push_back(std::move(reserve_home_stack(budget, 0).value()));
    // 480 units in use: the last 32 fit exactly; then it is busy.
    ASSERT_EQ(budget->counts().channels_reserved, 480u);
    held.push_back(std::move(reserve_home_stack(budget, 0).value()));
    const HomeBudgetCounts full = budget->counts();
    EXPECT_EQ(error_text(reserve_home_stack(budget, 0)), "service state error: Home forwarding capacity is busy");
    EXPECT_EQ(budget->counts(), full);
    // Frees one stack, so the refusals after closing cannot be put down to a full budget.
    held.pop_back();

    const auto device = new_home_device_share();
    held.push_back(std::move(reserve_home_udp_flow(budget, device).value()));
    // After closing, new reservations of either sort fail with the overflow text in place of busy,
    // and the failed attempts change no count and take no lease.
    close_home_budget(*budget);
    const HomeBudgetCounts closed = budget->counts();
    EXPECT_EQ(error_text(reserve_home_stack(budget, 0)),
              "service state error: Home forwarding capacity calculation overflow");
    EXPECT_EQ(error_text(reserve_home_udp_flow(budget, device)),
              "service state error: Home forwarding capacity calculation overflow");
    EXPECT_EQ(budget->counts(), closed);
    EXPECT_EQ(budget->shared_tcp_capacity()->active_leases(), 15u);
    // What was held still comes back.
    held.clear();
    // Refunds must keep working on a closed budget, because holders may outlive the close.
    EXPECT_EQ(budget->counts(), HomeBudgetCounts{.memory_used = budget->committed()});
}

TEST(HomeStackReservation, RefusedWhenItWouldPassTheMemoryCeiling) {
    const auto budget = gateway_budget(518'657'104);
    ASSERT_TRUE(budget);
    // The ceiling of 129,664,276 less the committed 90,204,455 leaves 39,459,821 bytes.
    const std::uint64_t room = budget->memory_ceiling() - budget->committed();
    std::optional<HomeReservation> filler;
    // An observation serves as filler because it needs no device and accepts a chosen charge. It
    // leaves 6,582,804 bytes, one fewer than a stack needs.
    filler.emplace(reserve_home_flow(budget, HomeReservationKind::DnsObservation, nullptr, room - 6'582'804).value());
    EXPECT_EQ(error_text(reserve_home_stack(budget, 1500)), "service state error: Home forwarding capacity is busy");
    // The refusal for lack of memory must not leave a pool lease behind.
    EXPECT_EQ(budget->shared_tcp_capacity()->active_leases(), 0u);
    // The old filler has to go first. emplace evaluates its argument before destroying the held
    // value, so both charges would be counted together, the reservation would be refused and
    // value() would throw.
    filler.reset();
    // Leaves exactly 6,582,805 bytes, so the stack brings used memory to the ceiling itself, which
    // is still allowed.
    filler.emplace(reserve_home_flow(budget, HomeReservationKind::DnsObservation, nullptr, room - 6'582'805).value());
    auto stack = reserve_home_stack(budget, 1500);
    ASSERT_TRUE(stack) << to_string(stack.error());
    EXPECT_EQ(budget->counts().memory_used, budget->memory_ceiling());
    // With memory to spare, the budget's one stack is still out.
    filler.reset();
    EXPECT_EQ(error_text(reserve_home_stack(budget, 1500)), "service state error: Home forwarding capacity is busy");
}

// Eight threads reserve every kind for four devices and drop in random
// order; every figure returns to where it started.
TEST(HomeReservation, ConcurrentReservationsAllComeBack) {
    const auto budget = gateway_budget(4 * kGiB);
    ASSERT_TRUE(budget);
    std::vector<std::shared_ptr<HomeDeviceShare>> devices;
    for (int i = 0; i < 4; ++i)
        devices.push_back(new_home_device_share());
    std::atomic<std::uint64_t> granted{0};
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        threads.emplace_back([&, seed] {
            // Each thread has its own generator, because mt19937 is not safe to share; the fixed
            // seeds make each thread's random sequence repeatable, though not the interleaving.
            std::mt19937 random(seed);
            std::vector<HomeReservation> held;
            for (int step = 0; step < 4000; ++step) {
                const auto kind = static_cast<HomeReservationKind>(random() % kReservationKinds);
                const auto& device = devices[random() % devices.size()];
                // Each kind is reserved by a form it accepts: stacks through their own call,
                // observations without a device, and the rest with one.
                std::expected<HomeReservation, korvane::mesh_vpn::errors::ServiceError> reservation =
                    kind == HomeReservationKind::HomeStack        ? reserve_home_stack(budget, 1500)
                    : kind == HomeReservationKind::DnsObservation ? reserve_home_flow(budget, kind, nullptr, 0)
                                                                  : reserve_home_flow(budget, kind, device, 1000);
                if (reservation) {
                    // Relaxed order is enough for a plain tally, since the joins come before the
                    // value is read.
                    granted.fetch_add(1, std::memory_order_relaxed);
                    held.push_back(std::move(*reservation));
                }
                if (!held.empty() && random() % 2 == 0) {
                    // Swapping the chosen reservation to the end lets pop_back refund one taken
                    // from a random place. What is still held when the thread ends is refunded as
                    // the vector is destroyed.
                    std::swap(held[random() % held.size()], held.back());
                    held.pop_back();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // There are 32,000 attempts in all. Requiring more than a quarter to succeed keeps the test
    // from passing on refusals alone, which would exercise no refunds.
    EXPECT_GT(granted.load(), 8000u);
    EXPECT_EQ(budget->counts(), HomeBudgetCounts{.memory_used = budget->committed()});
    for (const auto& device : devices)
        EXPECT_EQ(budget->device_counts(*device), (std::array<std::uint64_t, 6>{}));
    EXPECT_EQ(budget->shared_tcp_capacity()->active_leases(), 0u);
}

}  // namespace
