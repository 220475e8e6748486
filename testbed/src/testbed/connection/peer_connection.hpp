// One libngtcp2 connection with its GnuTLS session: the part the relay's
// server connections and the client share. It owns the connection and the
// session, turns libngtcp2's callbacks into hooks for the two sides, keeps
// what each stream still has to send, writes packets (several streams per
// packet, in the order `StreamOrder` says), and records how the connection
// ended. Inside the testbed only; tests use the relay, the client and the
// in-memory server.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "testbed/connection/connection_end.hpp"
#include "testbed/connection/send_buffer.hpp"
#include "testbed/connection/stream_order.hpp"
#include "testbed/connection/transport_parameters.hpp"
#include "testbed/net/address.hpp"
#include "testbed/tls/certificate.hpp"
#include "testbed/tls/key_log.hpp"
#include "testbed/tls/tls_error.hpp"

namespace korvane::testbed::connection {

// Server connection ids are this long.
inline constexpr std::size_t kServerIdBytes = 8;

// A path as libngtcp2 takes it, with the storage its pointers point into.
struct PathStorage {
    net::SocketAddress local;
    net::SocketAddress remote;
    ngtcp2_path path{};

    PathStorage() = default;
    PathStorage(const net::SocketAddress& local_address, const net::SocketAddress& remote_address);
    PathStorage(const PathStorage& other) : PathStorage(other.local, other.remote) {}
    PathStorage& operator=(const PathStorage& other);
};

void to_ngtcp2(const TransportParameters& ours, ngtcp2_transport_params& params);
TransportParameters from_ngtcp2(const ngtcp2_transport_params& params);
std::string ngtcp2_error_text(int code);
void random_bytes(std::span<std::uint8_t> out);

class PeerConnection {
public:
    virtual ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Hands one datagram to libngtcp2; its return code (0: read). A fatal
    // error queues this end's close.
    int read(std::span<const std::uint8_t> datagram, const PathStorage& path, std::uint64_t now);
    // Writes the next datagram into `out` (as large as a datagram may be);
    // its size, 0 when there is nothing to send now. `to`, when given, gets
    // the peer address of the path the datagram goes on.
    std::size_t write(std::span<std::uint8_t> out, std::uint64_t now, net::SocketAddress* to = nullptr);
    // After a round of `write` calls: paces the next one.
    void sent(std::uint64_t now);
    // The connection's next deadline, and running it.
    std::optional<std::uint64_t> expiry() const;
    void handle_expiry(std::uint64_t now);

    // Queues this end's CONNECTION_CLOSE; the next `write` carries it.
    void close(bool application, std::uint64_t code, std::string reason);
    // Writes a CONNECTION_CLOSE now; its size (0 when libngtcp2 refused).
    std::size_t write_close(std::span<std::uint8_t> out, std::uint64_t now, bool application, std::uint64_t code,
                            const std::string& reason);

    // Queues a DATAGRAM frame; what libngtcp2 refuses is counted.
    void queue_datagram(std::vector<std::uint8_t> payload) { datagrams_out_.push_back(std::move(payload)); }
    std::size_t datagrams_refused() const { return datagrams_refused_; }

    bool handshake_completed() const;
    const std::optional<ConnectionEnd>& end() const { return end_; }
    // Ended and done with its closing or draining period: may be deleted.
    bool gone() const { return gone_; }
    // The largest datagram this end sends on the current path, and how many
    // bytes libngtcp2 wants written before the next pacing pause.
    std::size_t max_datagram_size() const;
    std::size_t send_quantum() const;
    ngtcp2_conn* native() const { return conn_; }
    gnutls_session_t session() const { return tls_; }

protected:
    PeerConnection() = default;

    // Callbacks both sides use; each side adds its own before creating the
    // connection.
    static void common_callbacks(ngtcp2_callbacks& callbacks);
    // The GnuTLS session of the connection, joined to it.
    std::expected<void, tls::TlsError> set_up_tls(bool server, const std::vector<std::string>& alpn,
                                                  const std::string& server_name,
                                                  std::shared_ptr<tls::Credentials> credentials,
                                                  std::shared_ptr<tls::KeyLog> key_log);

    // What stream `id` still has to send (made on first use), and telling
    // the writer that it has something.
    SendBuffer& send_buffer(std::int64_t id) { return sends_[id]; }
    bool has_send_buffer(std::int64_t id) const { return sends_.contains(id); }
    void schedule(std::int64_t id);
    void set_stream_order(StreamOrder order) { stream_order_ = order; }
    // Opens a stream of this end; none when the peer gives no credit now.
    std::optional<std::int64_t> open_stream(bool bidirectional);
    // Queues the end of this side's connection (peer close, timer, failure).
    void record_end(ConnectionEnd end, std::uint64_t now);

    // Hooks, all called on the connection's own thread.
    virtual void on_handshake_completed() {}
    virtual void on_stream_open(std::int64_t) {}
    virtual void on_stream_data(std::int64_t, std::span<const std::uint8_t>, bool) {}
    virtual void on_stream_close(std::int64_t, std::optional<std::uint64_t>) {}
    virtual void on_stream_reset(std::int64_t, std::uint64_t) {}
    virtual void on_stream_credit(bool) {}
    // Before bytes of stream `id` are written: a side may reset it here.
    virtual void before_stream_write(std::int64_t) {}
    virtual void on_datagram(std::span<const std::uint8_t>) {}
    // After `write` produced a datagram of `bytes`.
    virtual void on_written(std::size_t) {}
    virtual void on_path_validation(const ngtcp2_path&, bool) {}
    virtual void on_new_id(const ngtcp2_cid&) {}
    virtual void on_retired_id(const ngtcp2_cid&) {}
    // A new connection id of this end and its stateless reset token.
    virtual void make_id(ngtcp2_cid& id, std::uint8_t* token, std::size_t length);

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::shared_ptr<tls::Credentials> credentials_;
    std::shared_ptr<tls::KeyLog> key_log_;

private:
    friend struct Callbacks;
    std::size_t write_next(std::span<std::uint8_t> out, std::uint64_t now, net::SocketAddress* to);
    std::size_t write_streams(std::span<std::uint8_t> out, std::uint64_t now, ngtcp2_path_storage& path);
    void fail(int code, std::uint64_t now);

    std::unordered_map<std::int64_t, SendBuffer> sends_;
    // Streams with something to send, in the order they are served.
    std::deque<std::int64_t> sendable_;
    StreamOrder stream_order_ = StreamOrder::InTurn;
    std::unordered_set<std::int64_t> scheduled_;
    std::deque<std::vector<std::uint8_t>> datagrams_out_;
    std::size_t datagrams_refused_ = 0;
    std::optional<ConnectionEnd> end_;
    struct PendingClose {
        ngtcp2_connection_close_error error{};
        std::string reason;
    };
    std::optional<PendingClose> pending_close_;
    std::vector<std::uint8_t> close_packet_;
    bool resend_close_ = false;
    std::optional<std::uint64_t> gone_at_;
    bool gone_ = false;
    bool reset_received_ = false;
};

}  // namespace korvane::testbed::connection
