// A QUIC client on real UDP built on libngtcp2 and GnuTLS, independent of
// our engine: the test relay's own test peer, and the figure our driver is
// measured against in benchmarks. One connection per client, on its own
// thread and event loop; it offers the relay session ALPN list with server
// name "relay", accepts any certificate (GnuTLS still checks the handshake
// signature) and sends with segmentation offload like the relay. Every call
// waits for the client's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/client/client_error.hpp"
#include "testbed/connection/connection_end.hpp"
#include "testbed/connection/transport_parameters.hpp"
#include "testbed/net/address.hpp"
#include "testbed/net/round_waiter.hpp"

namespace korvane::testbed::client {

std::vector<std::string> session_alpn_list();

struct ClientOptions {
    net::SocketAddress server;
    // Default: the wildcard address of the server's family, any port.
    std::optional<net::SocketAddress> bind;
    // /run/netns/<name>: the client's thread enters it before opening its socket.
    std::optional<std::string> network_namespace;
    std::vector<std::string> alpn = session_alpn_list();
    std::string server_name = "relay";
    connection::TransportParameters transport;
    std::chrono::milliseconds handshake_timeout{10'000};
    std::optional<std::string> key_log_path;
};

// How a stream the client sent ended.
struct StreamOutcome {
    std::int64_t id = -1;
    // Everything, its end included, was acknowledged.
    bool delivered = false;
    // The relay stopped it (STOP_SENDING) with this code.
    std::optional<std::uint64_t> stopped;
};

// A stream the relay opened toward the client.
struct IncomingStream {
    std::int64_t id = -1;
    bool bidirectional = false;
    std::vector<std::uint8_t> bytes;
    bool fin = false;
    // Its place in the order the incoming streams' ends arrived.
    std::optional<std::size_t> end_order;
    std::optional<std::uint64_t> reset_code;
};

using Timeout = std::chrono::milliseconds;

class Ngtcp2Client {
public:
    // Connects and waits for the handshake to complete (the connection may
    // have ended since; see `end`).
    static std::expected<std::unique_ptr<Ngtcp2Client>, ClientError> connect(ClientOptions options,
                                                                             Timeout timeout = Timeout(5'000));
    // Closes an open connection (application code 0) and stops the thread.
    ~Ngtcp2Client();
    Ngtcp2Client(const Ngtcp2Client&) = delete;
    Ngtcp2Client& operator=(const Ngtcp2Client&) = delete;

    std::optional<std::string> alpn() const;
    net::SocketAddress local_address() const;
    connection::TransportParameters server_parameters() const;
    std::expected<std::vector<std::uint8_t>, ClientError> export_keying_material(std::string_view label,
                                                                                 std::span<const std::uint8_t> context,
                                                                                 std::size_t size) const;

    // A bidirectional stream carrying `bytes` and its end; what came back
    // before the relay ended it (the relay's echo).
    std::expected<std::vector<std::uint8_t>, ClientError> exchange(std::vector<std::uint8_t> bytes,
                                                                   Timeout timeout = Timeout(10'000));
    // Asks the relay's source for `count` bytes; how many arrived, all of
    // them checked against the pattern.
    std::expected<std::uint64_t, ClientError> request_source(std::uint64_t count, Timeout timeout = Timeout(10'000));

    // Starts a unidirectional stream carrying `bytes` and its end (or
    // `count` bytes of the pattern), as soon as the relay allows one; a
    // ticket for `finish`.
    std::uint64_t start_uni(std::vector<std::uint8_t> bytes);
    std::uint64_t start_uni_pattern(std::uint64_t count);
    // Waits until the stream of `ticket` ended. After a time-out the stream
    // goes on (it may still wait for credit) and a later call waits again.
    std::expected<StreamOutcome, ClientError> finish(std::uint64_t ticket, Timeout timeout = Timeout(10'000));
    std::expected<StreamOutcome, ClientError> send_uni(std::vector<std::uint8_t> bytes,
                                                       Timeout timeout = Timeout(10'000));

    // The streams the relay opened, and waiting until `count` of them ended.
    std::vector<IncomingStream> incoming() const;
    bool wait_incoming(std::size_t count, Timeout timeout = Timeout(10'000)) const;
    // Answers on a bidirectional stream the relay opened.
    void answer(std::int64_t id, std::vector<std::uint8_t> bytes, bool fin);

    void close(bool application, std::uint64_t code, std::string reason);
    // How the connection ended, once it has.
    std::optional<connection::ConnectionEnd> end() const;
    std::expected<connection::ConnectionEnd, ClientError> wait_closed(Timeout timeout = Timeout(10'000)) const;

    struct Loop;

private:
    explicit Ngtcp2Client(ClientOptions options);
    // Until `check` holds on the client's thread.
    bool wait(const std::function<bool()>& check, Timeout timeout) const;
    // Until the stream of `ticket` is done or the connection ended.
    bool wait_stream(std::uint64_t ticket, Timeout timeout) const;

    ClientOptions options_;
    std::unique_ptr<Loop> loop_;
    mutable net::RoundWaiter rounds_;
};

}  // namespace korvane::testbed::client
