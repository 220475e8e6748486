// The Home budget: how much of the host's memory the user-space gateway's
// Home forwarding may use, divided once at gateway start into Home stacks
// (each with 16 TCP sockets of one shared socket pool) and UDP flow units,
// and the accounting of every reservation a Home forwarder makes against
// it: a Home stack, a UDP flow, a DNS query over UDP or TCP, a DNS
// observer, a DNS observation. Each reservation counts in total and, for
// the kinds that have one, against the admitted device's share; it is
// refunded when dropped, from any thread. A reservation that does not fit
// is refused at once; nothing here waits.
//
// One mutex per budget guards the accounting, held only for the
// arithmetic of one operation (and, for a Home stack, while the shared
// socket pool gives its lease). A refund that finds a count already at
// zero logs the underflow at ERROR and changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "mesh_vpn/errors/service_error.hpp"
#include "tcpip/tcp/socket_pool/tcp_socket_pool.hpp"

namespace korvane::mesh_vpn::home_budget {

using errors::ServiceError;
using tcpip::tcp::socket_pool::TcpPoolLease;
using tcpip::tcp::socket_pool::TcpSocketPool;

inline constexpr std::string_view kLogTarget = "mesh_vpn::home_budget";

// ---- Sizing constants (bytes unless stated) ---------------------------------

// The socket buffer handed to the stack's socket memory estimate, and what
// each TCP socket's delivery costs beyond it.
inline constexpr std::uint64_t kSocketDeliveryBase = 819'200;
inline constexpr std::uint64_t kSocketDeliveryExtra = 1'409'024;
// Each packet buffer of the base charge, and the buffers added to the
// caller's count.
inline constexpr std::uint64_t kPacketBufferCharge = 65'831;
inline constexpr std::uint64_t kExtraPacketBuffers = 512;
// A Home stack's charge besides its sockets: 99 packet buffers and 64 KiB.
inline constexpr std::uint64_t kStackPacketBufferBytes = 99 * kPacketBufferCharge;
inline constexpr std::uint64_t kStackFixedExtra = 65'536;
inline constexpr std::uint64_t kSocketsPerStack = 16;
inline constexpr std::uint64_t kUdpFlowUnit = 4'344'846;
inline constexpr std::uint64_t kDnsUdpQueryCharge = 33'376;
inline constexpr std::uint64_t kDnsTcpQueryCharge = 279'116;
inline constexpr std::uint64_t kDnsObserverCharge = 143'362;
// Every DNS query and observer the totals allow, kept aside.
inline constexpr std::uint64_t kDnsReserve =
    128 * kDnsUdpQueryCharge + 32 * kDnsTcpQueryCharge + 16 * kDnsObserverCharge;
inline constexpr std::uint64_t kMinimumFlowReserve = 4 * kUdpFlowUnit;
// Beyond this much spare memory, everything over it goes to Home stacks.
inline constexpr std::uint64_t kStackPreferenceThreshold = 512 * kUdpFlowUnit;
inline constexpr std::uint64_t kMostHomeStacks = 16;
inline constexpr std::uint64_t kMostFlowUnits = 512;
inline constexpr std::uint64_t kMostChannels = 512;
inline constexpr std::uint64_t kChannelsPerStack = 32;
inline constexpr std::uint64_t kGatewayTcpConnectionCap = 50'000;
// What the gateway start passes to `new_home_budget`.
inline constexpr std::uint64_t kGatewayPacketBuffers = 513;
inline constexpr std::uint64_t kGatewayFixedBytes = 149'120;

inline constexpr std::string_view kCapacityOverflowText = "Home forwarding capacity calculation overflow";
inline constexpr std::string_view kCapacityBusyText = "Home forwarding capacity is busy";

// "Home forwarding capacity calculation overflow", the error of every
// overflow check here.
ServiceError home_forwarding_capacity_overflow_error();

// ---- Sizing rules -----------------------------------------------------------

// The delivery memory of one TCP socket: the stack's socket memory estimate
// of an 819,200-byte buffer plus 1,409,024 (1,411,160 bytes).
std::expected<std::uint64_t, ServiceError> tcp_socket_delivery_memory();
// One Home stack with its 16 sockets: 16 socket charges plus 6,582,805.
std::expected<std::uint64_t, ServiceError> gateway_tcp_memory_budget();
// What a Home stack reservation charges: the stack budget less its 16
// socket charges (6,582,805 bytes).
std::expected<std::uint64_t, ServiceError> memory_beyond_delivery_reservations();
// The most UDP flows one device may hold: a quarter of the units, 128 from
// 512 units on; fewer than 4 units is an overflow.
std::expected<std::uint64_t, ServiceError> home_forwarding_flow_share(std::uint64_t flow_units);
// The socket pool of `sockets` sockets shared by `classes` Home stacks, each
// with a quarter of the sockets split evenly as its protected share; a lease
// takes a quarter of the sockets when there are more than 67, else 16 (never
// more than all). No sockets, no classes, or fewer quarter-sockets than
// classes is an overflow; a pool the stack refuses is "Home shared TCP
// capacity is invalid: " and its reason.
std::expected<std::shared_ptr<TcpSocketPool>, ServiceError> shared_tcp_pool(std::uint64_t sockets,
                                                                            std::uint64_t classes);

// ---- The budget -------------------------------------------------------------

class HomeBudget;
class HomeReservation;

// What a reservation holds.
enum class HomeReservationKind : std::uint8_t {
    HomeStack = 0,
    UdpFlow = 1,
    DnsUdpQuery = 2,
    DnsTcpQuery = 3,
    DnsObserver = 4,
    DnsObservation = 5,
};
inline constexpr std::size_t kReservationKinds = 6;

// The live reservations of one admitted device, by kind (UDP flows, DNS
// queries over UDP and over TCP, DNS observers), guarded by the mutex of
// the budget it reserves from; read them with `HomeBudget::device_counts`.
class HomeDeviceShare {
private:
    friend class HomeBudget;
    friend std::expected<HomeReservation, ServiceError> reserve_home_flow(const std::shared_ptr<HomeBudget>&,
                                                                          HomeReservationKind,
                                                                          std::shared_ptr<HomeDeviceShare>,
                                                                          std::uint64_t);
    friend void release_home_reservation(HomeReservation&);
    // Indexed by kind; kinds 1 to 4 are used.
    std::array<std::uint64_t, kReservationKinds> counts_{};
};

std::shared_ptr<HomeDeviceShare> new_home_device_share();

// The accounting figures at one moment.
struct HomeBudgetCounts {
    std::uint64_t stacks_reserved = 0;
    std::uint64_t channels_reserved = 0;
    // Indexed by kind; index 0 unused (stacks_reserved counts them).
    std::array<std::uint64_t, kReservationKinds> reserved{};
    std::uint64_t memory_used = 0;
    friend bool operator==(const HomeBudgetCounts&, const HomeBudgetCounts&) = default;
};

class HomeBudget {
public:
    // The most UDP flows at once, 4 to 512.
    std::uint64_t flow_units() const { return flow_units_; }
    std::uint64_t device_flow_share() const { return device_flow_share_; }
    // A quarter of the memory measured; the charges never pass it.
    std::uint64_t memory_ceiling() const { return memory_ceiling_; }
    // Home stacks × 16.
    std::uint64_t tcp_sockets() const { return tcp_sockets_; }
    std::uint64_t home_stacks() const { return tcp_sockets_ / kSocketsPerStack; }
    // What the budget charges before any reservation.
    std::uint64_t committed() const { return committed_; }
    const std::shared_ptr<TcpSocketPool>& shared_tcp_capacity() const { return shared_tcp_capacity_; }

    HomeBudgetCounts counts() const;
    // A device's live reservations, indexed by kind (index 0 and 5 stay 0).
    std::array<std::uint64_t, kReservationKinds> device_counts(const HomeDeviceShare& device) const;

    HomeBudget(const HomeBudget&) = delete;
    HomeBudget& operator=(const HomeBudget&) = delete;

private:
    friend std::expected<std::shared_ptr<HomeBudget>, ServiceError> new_home_budget(std::uint64_t, std::uint64_t,
                                                                                    std::uint64_t);
    friend std::expected<HomeReservation, ServiceError> reserve_home_flow(const std::shared_ptr<HomeBudget>&,
                                                                          HomeReservationKind,
                                                                          std::shared_ptr<HomeDeviceShare>,
                                                                          std::uint64_t);
    friend std::expected<HomeReservation, ServiceError> reserve_home_stack(const std::shared_ptr<HomeBudget>&,
                                                                           std::uint16_t);
    friend void release_home_reservation(HomeReservation&);
    friend void close_home_budget(HomeBudget&);

    HomeBudget(std::uint64_t flow_units, std::uint64_t device_flow_share, std::uint64_t memory_ceiling,
               std::uint64_t tcp_sockets, std::uint64_t committed, std::shared_ptr<TcpSocketPool> pool)
        : flow_units_(flow_units),
          device_flow_share_(device_flow_share),
          memory_ceiling_(memory_ceiling),
          tcp_sockets_(tcp_sockets),
          committed_(committed),
          shared_tcp_capacity_(std::move(pool)) {
        counts_.memory_used = committed;
    }

    const std::uint64_t flow_units_;
    const std::uint64_t device_flow_share_;
    const std::uint64_t memory_ceiling_;
    const std::uint64_t tcp_sockets_;
    const std::uint64_t committed_;
    const std::shared_ptr<TcpSocketPool> shared_tcp_capacity_;
    mutable std::mutex mutex_;
    HomeBudgetCounts counts_;
    bool closed_ = false;
};

// Sizes the budget for `memory_bytes` of host memory with a base charge of
// (`packet_buffers` + 512) packet buffers and `fixed_bytes`; the gateway
// passes 513 and 149,120. Too little memory fails with "Home forwarding
// capacity requires {} application bytes and {} TCP sockets, but {} bytes
// and {} sockets are available"; every overflow with the overflow error.
std::expected<std::shared_ptr<HomeBudget>, ServiceError> new_home_budget(std::uint64_t packet_buffers,
                                                                         std::uint64_t fixed_bytes,
                                                                         std::uint64_t memory_bytes);

// One reservation, refunded when dropped (or moved-from and then dropped:
// only the last owner refunds). A Home stack reservation also holds its
// lease of the shared socket pool and the value its maker kept in it.
class HomeReservation {
public:
    HomeReservation(HomeReservation&& other) noexcept;
    HomeReservation& operator=(HomeReservation&& other) noexcept;
    HomeReservation(const HomeReservation&) = delete;
    HomeReservation& operator=(const HomeReservation&) = delete;
    ~HomeReservation();

    HomeReservationKind kind() const { return kind_; }
    std::uint64_t amount() const { return amount_; }
    const std::shared_ptr<HomeBudget>& budget() const { return budget_; }
    const std::shared_ptr<HomeDeviceShare>& device() const { return device_; }
    // Home stacks only.
    const std::optional<TcpPoolLease>& tcp_pool_lease() const { return lease_; }
    // Moves the lease out (to the stack it is for); the charges stay.
    std::optional<TcpPoolLease> take_tcp_pool_lease() { return std::exchange(lease_, std::nullopt); }
    std::uint16_t stack_value() const { return stack_value_; }

private:
    friend std::expected<HomeReservation, ServiceError> reserve_home_flow(const std::shared_ptr<HomeBudget>&,
                                                                          HomeReservationKind,
                                                                          std::shared_ptr<HomeDeviceShare>,
                                                                          std::uint64_t);
    friend std::expected<HomeReservation, ServiceError> reserve_home_stack(const std::shared_ptr<HomeBudget>&,
                                                                           std::uint16_t);
    friend void release_home_reservation(HomeReservation&);
    HomeReservation(HomeReservationKind kind, std::shared_ptr<HomeBudget> budget,
                    std::shared_ptr<HomeDeviceShare> device, std::uint64_t amount)
        : kind_(kind), budget_(std::move(budget)), device_(std::move(device)), amount_(amount) {}

    HomeReservationKind kind_;
    std::shared_ptr<HomeBudget> budget_;  // empty once refunded or moved from
    std::shared_ptr<HomeDeviceShare> device_;
    std::uint64_t amount_ = 0;
    std::optional<TcpPoolLease> lease_;
    std::uint16_t stack_value_ = 0;
};

// A reservation of kinds 1 to 5 (`device` for kinds 1 to 4; kind 5 takes
// none). Refusals: kind 0 "invalid Home flow reservation"; the device's
// count at its limit, the kind's own text ("Home device UDP flow share is
// exhausted", "Home device DNS query share is exhausted", "Home device DNS
// observer share is exhausted"); the kind's total at its limit or the
// memory ceiling passed, "Home forwarding capacity is busy". A refusal
// counts nothing.
std::expected<HomeReservation, ServiceError> reserve_home_flow(const std::shared_ptr<HomeBudget>& budget,
                                                               HomeReservationKind kind,
                                                               std::shared_ptr<HomeDeviceShare> device,
                                                               std::uint64_t amount);
// The fixed kinds and charges of a Home forwarder's UDP flows and DNS
// queries over UDP and over TCP.
std::expected<HomeReservation, ServiceError> reserve_home_udp_flow(const std::shared_ptr<HomeBudget>& budget,
                                                                   std::shared_ptr<HomeDeviceShare> device);
std::expected<HomeReservation, ServiceError> reserve_home_dns_udp_query(const std::shared_ptr<HomeBudget>& budget,
                                                                        std::shared_ptr<HomeDeviceShare> device);
std::expected<HomeReservation, ServiceError> reserve_home_flow_budget(const std::shared_ptr<HomeBudget>& budget,
                                                                      std::shared_ptr<HomeDeviceShare> device);

// One Home stack: 32 channels, a lease of the shared socket pool and
// `memory_beyond_delivery_reservations` bytes; `stack_value` is kept in the
// reservation for its user. "Home forwarding capacity is busy" when the
// channels, the stacks or the memory would pass their limits; "Home TCP
// lease reservation failed: " and the pool's reason when it has no lease.
std::expected<HomeReservation, ServiceError> reserve_home_stack(const std::shared_ptr<HomeBudget>& budget,
                                                                std::uint16_t stack_value);

// Refuses every later reservation with the overflow error ("Home
// forwarding capacity calculation overflow"); the ones held are still
// refunded when dropped. For the gateway's shutdown.
void close_home_budget(HomeBudget& budget);

// The refund a dropped reservation makes; the reservation's references go
// after it. Logs an underflow instead of counting below zero; a
// reservation already refunded is left as it is.
void release_home_reservation(HomeReservation& reservation);

}  // namespace korvane::mesh_vpn::home_budget
