// The libngtcp2 client connection behind `Ngtcp2Client`: the streams the
// client started (waiting for credit, sending, answered), the streams the
// relay opened toward it, and the handshake. Inside the testbed only.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "testbed/client/client_error.hpp"
#include "testbed/client/ngtcp2_client.hpp"
#include "testbed/connection/peer_connection.hpp"

namespace korvane::testbed::client {

// A stream the client started.
struct Outgoing {
    bool bidirectional = false;
    std::optional<std::int64_t> id;  // none while it waits for credit
    std::vector<std::uint8_t> bytes;
    std::uint64_t pattern = 0;
    // What came back (bidirectional): kept, or only counted and checked
    // against the pattern.
    bool check_pattern = false;
    std::vector<std::uint8_t> received;
    std::uint64_t received_count = 0;
    bool pattern_ok = true;
    bool received_fin = false;
    std::optional<std::uint64_t> reset_code;
    bool closed = false;
    std::optional<std::uint64_t> close_code;

    bool done() const { return closed || (bidirectional && (received_fin || reset_code)); }
};

class ClientConnection : public connection::PeerConnection {
public:
    static std::expected<std::unique_ptr<ClientConnection>, ClientError> create(
        const ClientOptions& options, const connection::PathStorage& path, std::uint64_t now,
        std::shared_ptr<tls::Credentials> credentials, std::shared_ptr<tls::KeyLog> key_log);

    std::uint64_t start(bool bidirectional, std::vector<std::uint8_t> bytes, std::uint64_t pattern, bool check_pattern);
    const Outgoing* outgoing(std::uint64_t ticket) const;
    void release(std::uint64_t ticket);
    // The stream's state, which the connection forgets.
    Outgoing take(std::uint64_t ticket);
    const std::vector<IncomingStream>& incoming() const { return incoming_; }
    std::size_t incoming_ended() const;
    void answer(std::int64_t id, std::vector<std::uint8_t> bytes, bool fin);

private:
    ClientConnection() = default;
    void open_waiting(bool bidirectional);
    Outgoing* by_id(std::int64_t id);
    IncomingStream* incoming_of(std::int64_t id);

    void on_stream_open(std::int64_t id) override;
    void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
    void on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) override;
    void on_stream_reset(std::int64_t id, std::uint64_t code) override;
    void on_stream_credit(bool bidirectional) override;

    std::uint64_t next_ticket_ = 0;
    std::map<std::uint64_t, Outgoing> outgoing_;
    std::unordered_map<std::int64_t, std::uint64_t> tickets_;
    std::deque<std::uint64_t> waiting_bidi_;
    std::deque<std::uint64_t> waiting_uni_;
    std::vector<IncomingStream> incoming_;
    std::unordered_map<std::int64_t, std::size_t> incoming_index_;
    // Incoming streams whose end arrived.
    std::size_t incoming_ends_ = 0;
};

}  // namespace korvane::testbed::client
