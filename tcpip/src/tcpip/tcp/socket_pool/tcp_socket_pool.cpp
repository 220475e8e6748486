/*
 * Shares a fixed number of sockets among leases by keeping three counts: leases out, sockets per
 * lease, and elastic sockets in use. Creating the pool sets aside the protected part for every
 * possible lease, so only sockets beyond a lease's protected share are charged to the elastic
 * count. A permit carries a copy of its lease, so a lease's slot comes back only after its last
 * permit has gone. The pool's mutex guards all three counts, including the one stored in each
 * lease's state.
 */
#include "tcpip/tcp/socket_pool/tcp_socket_pool.hpp"

#include "platform/logging/logger.hpp"

#include <limits>
#include <string>

namespace korvane::tcpip::tcp::socket_pool {
namespace {

namespace logging = platform::logging;

void log_error(std::string_view message) {
    if (logging::enabled(kPoolTarget, logging::Level::error)) {
        logging::dispatch(logging::Event{kPoolTarget, logging::Level::error, message, {}});
    }
}

}  // namespace

namespace detail {
LeaseState::~LeaseState() {
    // The body runs before the `pool` member is destroyed, so the pool and its mutex outlive the
    // lock taken in this call.
    release_tcp_pool_lease(*pool);
}
}  // namespace detail

std::uint64_t TcpSocketPool::active_leases() const {
    std::lock_guard lock(mutex_);
    return active_leases_;
}

std::uint64_t TcpSocketPool::elastic_in_use() const {
    std::lock_guard lock(mutex_);
    return elastic_in_use_;
}

std::uint64_t TcpPoolLease::sockets_held() const {
    std::lock_guard lock(state_->pool->mutex_);
    return state_->sockets_held;
}

TcpPoolPermit& TcpPoolPermit::operator=(TcpPoolPermit&& other) noexcept {
    if (this != &other) {
        // Refund the old charge while `lease_` still names the lease that paid it; after the move
        // the refund would hit the other lease.
        release();
        lease_ = std::move(other.lease_);
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

TcpPoolPermit::~TcpPoolPermit() {
    release();
}

void TcpPoolPermit::release() {
    // Disarming first makes the refund happen at most once. A moved-from permit is unarmed, so its
    // emptied lease handle is never dereferenced.
    if (std::exchange(armed_, false)) {
        release_tcp_pool_permit(*lease_.state_);
    }
}

std::expected<std::shared_ptr<TcpSocketPool>, StackIoError> new_tcp_socket_pool(std::uint64_t total,
                                                                                std::uint64_t max_leases,
                                                                                std::uint64_t protected_per_lease,
                                                                                std::uint64_t lease_socket_cap) {
    // Dividing tests for overflow before the product is formed; the zero test keeps the division
    // valid.
    if (protected_per_lease != 0 && max_leases > std::numeric_limits<std::uint64_t>::max() / protected_per_lease) {
        return std::unexpected(StackIoError::invalid_input(std::string(kProtectedExceedsPool)));
    }
    const std::uint64_t protected_total = max_leases * protected_per_lease;
    if (protected_total > total) {
        return std::unexpected(StackIoError::invalid_input(std::string(kProtectedExceedsPool)));
    }
    if (lease_socket_cap > total || lease_socket_cap < protected_per_lease) {
        return std::unexpected(StackIoError::invalid_input(std::string(kLeaseCapacityExceedsPolicy)));
    }
    // With a total of 100, 4 leases and 10 protected each, 60 sockets remain elastic.
    return std::shared_ptr<TcpSocketPool>(
        new TcpSocketPool(lease_socket_cap, max_leases, protected_per_lease, total - protected_total));
}

std::expected<TcpPoolLease, StackIoError> acquire_tcp_pool_lease(const std::shared_ptr<TcpSocketPool>& pool) {
    {
        std::lock_guard lock(pool->mutex_);
        if (pool->active_leases_ >= pool->max_leases_) {
            return std::unexpected(StackIoError::would_block(std::string(kLeaseCapacityExhausted)));
        }
        ++pool->active_leases_;
    }
    return TcpPoolLease(std::make_shared<detail::LeaseState>(pool));
}

std::expected<TcpPoolPermitOutcome, StackIoError> acquire_tcp_pool_permit(const TcpPoolLease& lease) {
    TcpSocketPool& pool = *lease.state_->pool;
    {
        std::lock_guard lock(pool.mutex_);
        std::uint64_t& held = lease.state_->sockets_held;
        if (held >= pool.lease_socket_cap_) {
            return TcpPoolRefusal{TcpPoolRefusal::Kind::SharedLeaseCapacity, pool.lease_socket_cap_};
        }
        // With 2 protected, holding 0 or 1 takes a protected socket and holding 2 takes an elastic
        // one. Both refusals come before any count changes.
        if (held >= pool.protected_per_lease_) {
            if (pool.elastic_in_use_ >= pool.elastic_capacity_) {
                return TcpPoolRefusal{TcpPoolRefusal::Kind::SharedElasticCapacity, pool.elastic_capacity_};
            }
            ++pool.elastic_in_use_;
        }
        ++held;
    }
    return TcpPoolPermit(lease);
}

void release_tcp_pool_permit(detail::LeaseState& lease) {
    TcpSocketPool& pool = *lease.pool;
    std::lock_guard lock(pool.mutex_);
    if (lease.sockets_held == 0) {
        log_error(kSocketUnderflow);
        return;
    }
    // Mirrors the grant, judged before the decrement: with 2 protected, going from 3 to 2 returns
    // an elastic socket, going from 2 to 1 does not. Permits are interchangeable, so release order
    // doesn't matter.
    if (lease.sockets_held > pool.protected_per_lease_) {
        if (pool.elastic_in_use_ == 0) {
            log_error(kElasticUnderflow);
            return;
        }
        --pool.elastic_in_use_;
    }
    --lease.sockets_held;
}

void release_tcp_pool_lease(TcpSocketPool& pool) {
    std::lock_guard lock(pool.mutex_);
    if (pool.active_leases_ == 0) {
        log_error(kLeaseUnderflow);
        return;
    }
    --pool.active_leases_;
}

}  // namespace korvane::tcpip::tcp::socket_pool
