// The level-1 test relay: a QUIC server on real UDP, playing one scenario
// (server/scenario.hpp) for every connection it accepts, on its own thread
// and event loop. It listens on IPv4 or IPv6 loopback, or inside a network
// namespace the test made, serves several connections at once, reads with
// recvmmsg and sends runs of equal-size datagrams with UDP segmentation
// offload. Tests and benchmarks read what it recorded and ask it to act on
// a connection; everything runs on its thread, so every call here waits for
// that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/net/address.hpp"
#include "testbed/net/round_waiter.hpp"
#include "testbed/relay/relay_error.hpp"
#include "testbed/server/records.hpp"
#include "testbed/server/scenario.hpp"

namespace korvane::testbed::relay {

struct RelayOptions {
    server::Scenario scenario;
    // Port 0: an ephemeral port (see `TestRelay::address`).
    net::SocketAddress bind = net::SocketAddress::loopback_v4();
    // /run/netns/<name>: the relay's thread enters it before opening its socket.
    std::optional<std::string> network_namespace;
};

// Every connection's record, in the order the relay accepted (or refused)
// them.
using Records = std::deque<server::ConnectionRecord>;

class TestRelay {
public:
    static std::expected<std::unique_ptr<TestRelay>, RelayError> start(RelayOptions options);
    // Stops the thread; connections end without a close.
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    net::SocketAddress address() const { return address_; }
    const server::Scenario& scenario() const { return options_.scenario; }

    // Copies of the records.
    std::vector<server::ConnectionRecord> connections() const;
    std::optional<server::ConnectionRecord> connection(std::size_t ordinal) const;
    // Datagrams the relay dropped unread (silence, unknown connections).
    std::uint64_t ignored_datagrams() const;
    // Waits until `ready` holds for the records, checked on the relay's
    // thread after every round of work; false when `timeout` passed first.
    bool wait_until(const std::function<bool(const Records&)>& ready, std::chrono::milliseconds timeout) const;
    // The record of connection `ordinal` once the relay's side of its
    // handshake is done (or the connection ended); none after `timeout`.
    std::optional<server::ConnectionRecord> wait_handshake(
        std::size_t ordinal, std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000)) const;

    // Keying material of a live connection's TLS session.
    std::expected<std::vector<std::uint8_t>, RelayError> export_keying_material(std::size_t connection,
                                                                                std::string_view label,
                                                                                std::span<const std::uint8_t> context,
                                                                                std::size_t size);
    // Opens a stream of the relay's carrying `bytes` (ended when `fin`);
    // its id.
    std::expected<std::int64_t, RelayError> open_stream(std::size_t connection, bool bidirectional,
                                                        std::vector<std::uint8_t> bytes, bool fin);
    // MAX_STREAMS: the client may open `count` more streams of the kind.
    std::expected<void, RelayError> raise_stream_limit(std::size_t connection, bool bidirectional, std::uint64_t count);
    std::expected<void, RelayError> stop_sending(std::size_t connection, std::int64_t stream, std::uint64_t code);
    std::expected<void, RelayError> reset_stream(std::size_t connection, std::int64_t stream, std::uint64_t code);
    std::expected<void, RelayError> close(std::size_t connection, bool application, std::uint64_t code,
                                          std::string reason);

    struct Loop;

private:
    explicit TestRelay(RelayOptions options);
    // Runs `action` on the relay's thread with the live connection's state.
    template <class T, class F>
    std::expected<T, RelayError> with_connection(std::size_t ordinal, F&& action);

    RelayOptions options_;
    net::SocketAddress address_;
    std::unique_ptr<Loop> loop_;
    mutable net::RoundWaiter rounds_;
};

}  // namespace korvane::testbed::relay
