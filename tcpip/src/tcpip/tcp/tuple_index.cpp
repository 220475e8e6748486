#include "tcpip/tcp/tuple_index.hpp"

#include "platform/logging/logger.hpp"

namespace korvane::tcpip::tcp {

namespace {
constexpr std::string_view kTarget = "netstack_tarnip::tcp";
}  // namespace

std::size_t TcpTupleIndex::size() const {
    std::lock_guard lock(mutex_);
    return tuples_.size();
}

TcpTupleRegistration& TcpTupleRegistration::operator=(TcpTupleRegistration&& other) noexcept {
    if (this != &other) {
        release_tcp_tuple(*this);
        index_ = std::move(other.index_);
        tuple_ = other.tuple_;
    }
    return *this;
}

bool tcp_tuple_registered(const TcpTupleIndex& index, const TcpTuple& tuple) {
    std::lock_guard lock(index.mutex_);
    return index.tuples_.contains(tuple);
}

std::expected<TcpTupleRegistration, StackIoError> register_tcp_tuple(const std::shared_ptr<TcpTupleIndex>& index,
                                                                     const TcpTuple& tuple) {
    std::lock_guard lock(index->mutex_);
    if (!index->tuples_.insert(tuple).second) {
        return std::unexpected(StackIoError::other(std::string(kTupleAlreadyRegistered)));
    }
    return TcpTupleRegistration(index, tuple);
}

void release_tcp_tuple(TcpTupleRegistration& registration) {
    const std::shared_ptr<TcpTupleIndex> index = std::move(registration.index_);
    if (!index) {
        return;
    }
    std::lock_guard lock(index->mutex_);
    if (index->tuples_.erase(registration.tuple_) == 0) {
        KLOG_ERROR(kTarget, "TCP socket cleanup lost tuple registration");
    }
}

}  // namespace korvane::tcpip::tcp
