// The byte streams strict Home DNS over TCP talks through: a small stream
// interface (read some, write some, flush) that a client's connection in a
// Home forwarder's user-space stack and a host TCP socket to the home
// network's resolver both meet, and the 2-byte read buffer that every
// DNS-over-TCP reader here goes through.
//
// The read buffer holds at most the next two bytes of the stream, unless
// its owner lets it read further ahead (`read_ahead`: the local side of a
// client's connection, so that one read takes several queued query frames
// rather than two bytes of one). Bytes a read takes are counted into the
// buffer by the read itself, before it returns, so a wait that another
// source wins (the read's task cancelled after its bytes arrived) loses
// none of them and reads none of them twice: they are simply there for the
// next look.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mesh_vpn/errors/io_error.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

using errors::IoError;

// A stream of bytes in both directions. A read of 0 bytes into a non-empty
// destination is the end of the stream.
class HomeDnsStream {
public:
    virtual ~HomeDnsStream() = default;
    virtual platform::runtime::Task<std::expected<std::size_t, IoError>> read_some(
        std::span<std::uint8_t> destination) = 0;
    virtual platform::runtime::Task<std::expected<std::size_t, IoError>> write_some(
        std::span<const std::uint8_t> bytes) = 0;
    virtual platform::runtime::Task<std::expected<void, IoError>> flush() = 0;
    // What a read would give at once, without waiting; none when it would
    // wait (or the stream cannot tell).
    virtual std::optional<std::expected<std::size_t, IoError>> try_read_some(std::span<std::uint8_t>) {
        return std::nullopt;
    }
    // The same for a write; and whether a flush completes at once.
    virtual std::optional<std::expected<std::size_t, IoError>> try_write_some(std::span<const std::uint8_t>) {
        return std::nullopt;
    }
    virtual bool flushes_at_once() const { return false; }
    // A `first_of` source that fires once a read would not wait (bytes,
    // the end of the stream or an error are there to take with
    // `try_read_some`); none when the stream has no such wait, and the
    // caller then waits with a read of its own. It takes no bytes.
    virtual std::optional<platform::runtime::AnySource> readable_source() { return std::nullopt; }
    // `first` and then `second`, as far as the stream takes them at once:
    // the bytes taken of both together; none when it would wait before
    // taking any. By default two writes, the second only once the first
    // was taken whole; a socket gathers both into one.
    virtual std::optional<std::expected<std::size_t, IoError>> try_write_both(std::span<const std::uint8_t> first,
                                                                              std::span<const std::uint8_t> second);
};

// The error of a stream that ended before an exact read was done.
IoError home_dns_stream_ended();
bool is_home_dns_stream_end(const IoError& error);

// A client's connection in a Home forwarder's stack. A write to a closed
// write half is a broken pipe; a flush completes at once.
class StackTcpDnsStream final : public HomeDnsStream {
public:
    explicit StackTcpDnsStream(tcpip::tcp::StackTcpStream stream) : stream_(std::move(stream)) {}

    platform::runtime::Task<std::expected<std::size_t, IoError>> read_some(
        std::span<std::uint8_t> destination) override;
    platform::runtime::Task<std::expected<std::size_t, IoError>> write_some(
        std::span<const std::uint8_t> bytes) override;
    platform::runtime::Task<std::expected<void, IoError>> flush() override;
    std::optional<std::expected<std::size_t, IoError>> try_read_some(std::span<std::uint8_t> destination) override;
    std::optional<std::expected<std::size_t, IoError>> try_write_some(std::span<const std::uint8_t> bytes) override;
    bool flushes_at_once() const override { return true; }

    tcpip::tcp::StackTcpStream& stream() { return stream_; }

private:
    tcpip::tcp::StackTcpStream stream_;
};

// A host TCP socket registered with the calling runtime. One read and one
// write may be under way at once (the upstream reader reads while the
// resolver writes).
class AsioTcpDnsStream final : public HomeDnsStream {
public:
    explicit AsioTcpDnsStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    platform::runtime::Task<std::expected<std::size_t, IoError>> read_some(
        std::span<std::uint8_t> destination) override;
    platform::runtime::Task<std::expected<std::size_t, IoError>> write_some(
        std::span<const std::uint8_t> bytes) override;
    platform::runtime::Task<std::expected<void, IoError>> flush() override;
    std::optional<std::expected<std::size_t, IoError>> try_read_some(std::span<std::uint8_t> destination) override;
    std::optional<std::expected<std::size_t, IoError>> try_write_some(std::span<const std::uint8_t> bytes) override;
    bool flushes_at_once() const override { return true; }
    // The socket's readiness wait, parked in the reactor: no read task.
    std::optional<platform::runtime::AnySource> readable_source() override;
    std::optional<std::expected<std::size_t, IoError>> try_write_both(std::span<const std::uint8_t> first,
                                                                      std::span<const std::uint8_t> second) override;

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

// The 2-byte read buffer over a stream, which is also written through it.
class HomeDnsReadBuffer {
public:
    static constexpr std::size_t kCapacity = 2;

    explicit HomeDnsReadBuffer(std::shared_ptr<HomeDnsStream> stream) : stream_(std::move(stream)), bytes_(kCapacity) {}

    // Lets later fills read up to `capacity` bytes ahead (never fewer than
    // before); the bytes held stay.
    void read_ahead(std::size_t capacity);
    std::size_t capacity() const { return bytes_.size(); }

    // The buffered bytes, filled from the stream first when there are none:
    // empty at the end of the stream.
    platform::runtime::Task<std::expected<std::span<const std::uint8_t>, IoError>> fill();
    // The same without waiting: none when the fill would wait.
    std::optional<std::expected<std::span<const std::uint8_t>, IoError>> try_fill();
    std::span<const std::uint8_t> buffered() const { return {bytes_.data() + start_, end_ - start_}; }
    void consume(std::size_t count);

    // At most `destination.size()` bytes, the buffered ones first: 0 at the
    // end of the stream.
    platform::runtime::Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> destination);
    // Exactly `destination.size()` bytes, the buffered ones first; a read of
    // the buffer's capacity or more with an empty buffer goes straight into
    // `destination`. A stream that ends first fails with
    // `home_dns_stream_ended`.
    platform::runtime::Task<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> destination);

    // Every byte, or the first error (a write that takes none is one).
    platform::runtime::Task<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes);
    platform::runtime::Task<std::expected<void, IoError>> flush();

    const std::shared_ptr<HomeDnsStream>& stream() const { return stream_; }

private:
    std::shared_ptr<HomeDnsStream> stream_;
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
