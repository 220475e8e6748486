// The TCP runner's index of live connections, one entry per connection as
// the client's packets name it, so a retransmitted SYN finds the socket it
// already made instead of making a second. The packet input looks tuples
// up and registers them; each connection's registration, held by the socket
// driver's record of it, takes its tuple out again when the driver drops
// the socket. Shared between the two under one lock held only for the set
// operation; a failed insertion leaves the set as it was, so the lock is
// never left in a broken state.
#pragma once

#include "tcpip/iface/socket_set.hpp"
#include "tcpip/socket/tcp/tcp_socket.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace korvane::tcpip::tcp {

using stack_error::StackIoError;

// `remote` is the client's endpoint (the packets' source), `local` the
// endpoint it connects to (their destination).
using TcpTuple = socket::tcp::TcpTuple;

inline constexpr std::string_view kTupleAlreadyRegistered = "TCP tuple already registered";

class TcpTupleRegistration;

class TcpTupleIndex {
public:
    std::size_t size() const;

private:
    friend bool tcp_tuple_registered(const TcpTupleIndex& index, const TcpTuple& tuple);
    friend class TcpTupleRegistration;
    friend std::expected<TcpTupleRegistration, StackIoError> register_tcp_tuple(
        const std::shared_ptr<TcpTupleIndex>& index, const TcpTuple& tuple);
    friend void release_tcp_tuple(TcpTupleRegistration& registration);

    mutable std::mutex mutex_;
    std::unordered_set<TcpTuple, iface::TcpTupleHash> tuples_;
};

// One tuple in the index while the connection lives; dropping it takes the
// tuple out.
class TcpTupleRegistration {
public:
    TcpTupleRegistration(TcpTupleRegistration&& other) noexcept
        : index_(std::move(other.index_)), tuple_(other.tuple_) {}
    TcpTupleRegistration& operator=(TcpTupleRegistration&& other) noexcept;
    TcpTupleRegistration(const TcpTupleRegistration&) = delete;
    TcpTupleRegistration& operator=(const TcpTupleRegistration&) = delete;
    ~TcpTupleRegistration() { release_tcp_tuple(*this); }

    const TcpTuple& tuple() const { return tuple_; }

private:
    friend std::expected<TcpTupleRegistration, StackIoError> register_tcp_tuple(
        const std::shared_ptr<TcpTupleIndex>& index, const TcpTuple& tuple);
    friend void release_tcp_tuple(TcpTupleRegistration& registration);
    TcpTupleRegistration(std::shared_ptr<TcpTupleIndex> index, const TcpTuple& tuple)
        : index_(std::move(index)), tuple_(tuple) {}

    // Empty once released or moved from.
    std::shared_ptr<TcpTupleIndex> index_;
    TcpTuple tuple_;
};

bool tcp_tuple_registered(const TcpTupleIndex& index, const TcpTuple& tuple);
// "TCP tuple already registered" (kind other) when the tuple is in the
// index.
std::expected<TcpTupleRegistration, StackIoError> register_tcp_tuple(const std::shared_ptr<TcpTupleIndex>& index,
                                                                     const TcpTuple& tuple);
// Takes the tuple out, once; ERROR "TCP socket cleanup lost tuple
// registration" when it was not there.
void release_tcp_tuple(TcpTupleRegistration& registration);

}  // namespace korvane::tcpip::tcp
