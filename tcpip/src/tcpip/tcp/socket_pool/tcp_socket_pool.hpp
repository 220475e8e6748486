// TCP socket capacity shared by several stacks (one per Home client). Every
// stack holds one `TcpPoolLease`; a lease keeps up to `protected_per_lease`
// sockets that no other lease can take and beyond that draws on the shared
// elastic reserve, up to `lease_socket_cap`. Each TCP socket of a leased
// stack holds one `TcpPoolPermit` for its whole life. Counters change under
// one pool lock, held only for the arithmetic of one operation; refusals
// are values, not errors, and never wait.
//
// The "poisoned" texts below are kept for the callers that report them:
// the pool lock guards only arithmetic that cannot throw, so no holder
// ever fails while holding it and C++ locks are not poisoned.
#pragma once

#include "tcpip/stack_error/stack_io_error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

namespace korvane::tcpip::tcp::socket_pool {

using stack_error::StackIoError;

inline constexpr std::string_view kPoolTarget = "netstack_tarnip::tcp::socket_pool";

class TcpSocketPool;
class TcpPoolLease;
class TcpPoolPermit;
struct TcpPoolRefusal;

namespace detail {
// One lease's state; returned to the pool when its last handle goes.
struct LeaseState {
    std::shared_ptr<TcpSocketPool> pool;
    std::uint64_t sockets_held = 0;  // under the pool lock
    explicit LeaseState(std::shared_ptr<TcpSocketPool> owner) : pool(std::move(owner)) {}
    ~LeaseState();
    LeaseState(const LeaseState&) = delete;
    LeaseState& operator=(const LeaseState&) = delete;
};
}  // namespace detail

class TcpSocketPool {
public:
    std::uint64_t lease_socket_cap() const { return lease_socket_cap_; }
    std::uint64_t max_leases() const { return max_leases_; }
    std::uint64_t protected_per_lease() const { return protected_per_lease_; }
    std::uint64_t elastic_capacity() const { return elastic_capacity_; }
    // Readings of the counters, for reports and tests.
    std::uint64_t active_leases() const;
    std::uint64_t elastic_in_use() const;

private:
    friend std::expected<std::shared_ptr<TcpSocketPool>, StackIoError> new_tcp_socket_pool(std::uint64_t, std::uint64_t,
                                                                                           std::uint64_t,
                                                                                           std::uint64_t);
    friend class TcpPoolLease;
    friend class TcpPoolPermit;
    friend struct detail::LeaseState;
    friend void release_tcp_pool_permit(detail::LeaseState& lease);
    friend void release_tcp_pool_lease(TcpSocketPool& pool);
    friend std::expected<TcpPoolLease, StackIoError> acquire_tcp_pool_lease(const std::shared_ptr<TcpSocketPool>& pool);
    friend std::expected<std::variant<TcpPoolPermit, TcpPoolRefusal>, StackIoError> acquire_tcp_pool_permit(
        const TcpPoolLease& lease);

    TcpSocketPool(std::uint64_t lease_socket_cap, std::uint64_t max_leases, std::uint64_t protected_per_lease,
                  std::uint64_t elastic_capacity)
        : lease_socket_cap_(lease_socket_cap),
          max_leases_(max_leases),
          protected_per_lease_(protected_per_lease),
          elastic_capacity_(elastic_capacity) {}

    const std::uint64_t lease_socket_cap_;
    const std::uint64_t max_leases_;
    const std::uint64_t protected_per_lease_;
    const std::uint64_t elastic_capacity_;
    mutable std::mutex mutex_;
    std::uint64_t active_leases_ = 0;
    std::uint64_t elastic_in_use_ = 0;
};

// One stack's share of the pool: a shared handle; the lease returns to the
// pool when its last copy (the stack's own, or one inside a permit) goes.
class TcpPoolLease {
public:
    const std::shared_ptr<TcpSocketPool>& pool() const { return state_->pool; }
    // Sockets this lease holds now.
    std::uint64_t sockets_held() const;

private:
    friend std::expected<TcpPoolLease, StackIoError> acquire_tcp_pool_lease(const std::shared_ptr<TcpSocketPool>& pool);
    friend std::expected<std::variant<TcpPoolPermit, TcpPoolRefusal>, StackIoError> acquire_tcp_pool_permit(
        const TcpPoolLease& lease);
    friend class TcpPoolPermit;
    explicit TcpPoolLease(std::shared_ptr<detail::LeaseState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::LeaseState> state_;
};

// One socket's charge against a lease; released when dropped.
class TcpPoolPermit {
public:
    TcpPoolPermit(TcpPoolPermit&& other) noexcept
        : lease_(std::move(other.lease_)), armed_(std::exchange(other.armed_, false)) {}
    TcpPoolPermit& operator=(TcpPoolPermit&& other) noexcept;
    TcpPoolPermit(const TcpPoolPermit&) = delete;
    TcpPoolPermit& operator=(const TcpPoolPermit&) = delete;
    ~TcpPoolPermit();

    const TcpPoolLease& lease() const { return lease_; }

private:
    friend std::expected<std::variant<TcpPoolPermit, TcpPoolRefusal>, StackIoError> acquire_tcp_pool_permit(
        const TcpPoolLease& lease);
    explicit TcpPoolPermit(TcpPoolLease lease) : lease_(std::move(lease)), armed_(true) {}
    void release();

    TcpPoolLease lease_;
    bool armed_ = false;
};

// Why a permit was not granted, with the capacity that was reached.
struct TcpPoolRefusal {
    enum class Kind : std::uint8_t { SharedLeaseCapacity, SharedElasticCapacity };
    Kind kind;
    std::uint64_t capacity = 0;
    friend bool operator==(const TcpPoolRefusal&, const TcpPoolRefusal&) = default;
};

using TcpPoolPermitOutcome = std::variant<TcpPoolPermit, TcpPoolRefusal>;

inline constexpr std::string_view kProtectedExceedsPool = "TCP protected capacity exceeds pool";
inline constexpr std::string_view kLeaseCapacityExceedsPolicy = "TCP lease capacity exceeds pool policy";
inline constexpr std::string_view kPoolPoisoned = "TCP pool accounting poisoned";
inline constexpr std::string_view kLeaseCapacityExhausted = "TCP pool lease capacity exhausted";
inline constexpr std::string_view kPermitRefundFailed = "TCP pool permit refund failed";
inline constexpr std::string_view kSocketUnderflow = "TCP pool socket accounting underflow";
inline constexpr std::string_view kElasticUnderflow = "TCP pool elastic accounting underflow";
inline constexpr std::string_view kLeaseRefundFailed = "TCP pool lease refund failed";
inline constexpr std::string_view kLeaseUnderflow = "TCP pool lease accounting underflow";

// A pool of `total` sockets; invalid input when `max_leases` ×
// `protected_per_lease` overflows or exceeds `total`, or when
// `lease_socket_cap` exceeds `total` or is below `protected_per_lease`.
std::expected<std::shared_ptr<TcpSocketPool>, StackIoError> new_tcp_socket_pool(std::uint64_t total,
                                                                                std::uint64_t max_leases,
                                                                                std::uint64_t protected_per_lease,
                                                                                std::uint64_t lease_socket_cap);
// A new lease, or a would-block error once `max_leases` are out.
std::expected<TcpPoolLease, StackIoError> acquire_tcp_pool_lease(const std::shared_ptr<TcpSocketPool>& pool);
// A permit, or the refusal; never waits.
std::expected<TcpPoolPermitOutcome, StackIoError> acquire_tcp_pool_permit(const TcpPoolLease& lease);

// The refunds a dropped permit and a lease's last handle make. They log an
// underflow at ERROR and change nothing rather than wrap below zero.
void release_tcp_pool_permit(detail::LeaseState& lease);
void release_tcp_pool_lease(TcpSocketPool& pool);

}  // namespace korvane::tcpip::tcp::socket_pool
