/*
 * Drives one QUIC connection through libngtcp2 with GnuTLS as its TLS stack. Incoming datagrams
 * enter through `read`, which makes libngtcp2 call the static functions of `Callbacks`, and those
 * pass the events on to virtual hooks. Outgoing data waits in per-stream buffers and a datagram
 * queue until `write` packs it into packets. `end_`, `pending_close_`, `close_packet_`, `gone_at_`
 * and `gone_` form the shutdown state, which `read`, `write`, `expiry` and `handle_expiry` consult
 * before they touch libngtcp2. The owner alternates these calls, passing the current time in
 * nanoseconds.
 */
#include "testbed/connection/peer_connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "testbed/tls/session_facts.hpp"

namespace korvane::testbed::connection {

PathStorage::PathStorage(const net::SocketAddress& local_address, const net::SocketAddress& remote_address)
    : local(local_address), remote(remote_address) {
    // `path` holds raw pointers into this object's own `local` and `remote`, so it is filled in
    // after both members are built and is only valid while this object lives.
    path.local = {local.data(), local.size()};
    path.remote = {remote.data(), remote.size()};
}

// Copies the addresses and then points `path` at this object's copies. A memberwise copy would
// leave `path` pointing into `other`, and dangling once `other` is destroyed.
PathStorage& PathStorage::operator=(const PathStorage& other) {
    local = other.local;
    remote = other.remote;
    path.local = {local.data(), local.size()};
    path.remote = {remote.data(), remote.size()};
    return *this;
}

// Overwrites just the fields listed here. Whatever else the caller has in `params`, such as the
// ACK delay settings or connection ids, stays as it was.
void to_ngtcp2(const TransportParameters& ours, ngtcp2_transport_params& params) {
    params.initial_max_data = ours.initial_max_data;
    params.initial_max_stream_data_bidi_local = ours.initial_max_stream_data_bidi_local;
    params.initial_max_stream_data_bidi_remote = ours.initial_max_stream_data_bidi_remote;
    params.initial_max_stream_data_uni = ours.initial_max_stream_data_uni;
    params.initial_max_streams_bidi = ours.initial_max_streams_bidi;
    params.initial_max_streams_uni = ours.initial_max_streams_uni;
    // libngtcp2 counts time in nanoseconds: 30000 ms becomes 30,000,000,000.
    params.max_idle_timeout = ours.max_idle_timeout_ms * NGTCP2_MILLISECONDS;
    params.max_udp_payload_size = ours.max_udp_payload_size;
    params.max_datagram_frame_size = ours.max_datagram_frame_size;
    params.active_connection_id_limit = ours.active_connection_id_limit;
    params.disable_active_migration = ours.disable_active_migration ? 1 : 0;
}

TransportParameters from_ngtcp2(const ngtcp2_transport_params& params) {
    TransportParameters out;
    out.initial_max_data = params.initial_max_data;
    out.initial_max_stream_data_bidi_local = params.initial_max_stream_data_bidi_local;
    out.initial_max_stream_data_bidi_remote = params.initial_max_stream_data_bidi_remote;
    out.initial_max_stream_data_uni = params.initial_max_stream_data_uni;
    out.initial_max_streams_bidi = params.initial_max_streams_bidi;
    out.initial_max_streams_uni = params.initial_max_streams_uni;
    // The integer division drops any part below a millisecond.
    out.max_idle_timeout_ms = params.max_idle_timeout / NGTCP2_MILLISECONDS;
    out.max_udp_payload_size = params.max_udp_payload_size;
    out.max_datagram_frame_size = params.max_datagram_frame_size;
    out.active_connection_id_limit = params.active_connection_id_limit;
    out.ack_delay_exponent = params.ack_delay_exponent;
    // Kept in microseconds, unlike the idle timeout: a delay of 25 ms arrives as 25,000,000 ns and
    // is stored as 25,000.
    out.max_ack_delay_us = params.max_ack_delay / NGTCP2_MICROSECONDS;
    out.disable_active_migration = params.disable_active_migration != 0;
    return out;
}

std::string ngtcp2_error_text(int code) {
    return std::string(ngtcp2_strerror(code)) + " (" + std::to_string(code) + ")";
}

namespace {

ConnectionEnd ended(EndKind kind) {
    ConnectionEnd end;
    end.kind = kind;
    return end;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
    gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size());
}

// libngtcp2's callbacks, forwarded to the connection's hooks.
struct Callbacks {
    // The cast from `void*` adjusts nothing, so the side that creates the connection must register
    // a `PeerConnection*` as user data, not a pointer to some other base or to the derived class.
    static PeerConnection& self(void* user_data) { return *static_cast<PeerConnection*>(user_data); }

    static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { random_bytes({dest, length}); }
    static int new_connection_id(ngtcp2_conn*, ngtcp2_cid* id, std::uint8_t* token, std::size_t length,
                                 void* user_data) {
        self(user_data).make_id(*id, token, length);
        // Runs after `make_id`, so the hook sees the finished id and can register it for routing.
        self(user_data).on_new_id(*id);
        // A non-zero return from a callback makes libngtcp2 fail the call that is in progress. The
        // callbacks here return 0, so a hook has no way to report an error through them.
        return 0;
    }
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* id, void* user_data) {
        self(user_data).on_retired_id(*id);
        return 0;
    }
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        self(user_data).on_handshake_completed();
        return 0;
    }
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
        self(user_data).on_stream_open(id);
        return 0;
    }
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t length, void* user_data, void*) {
        // The stream offset is not passed on, as libngtcp2 delivers stream bytes in order. Nothing
        // here extends the flow-control windows for the bytes received.
        self(user_data).on_stream_data(id, {data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        return 0;
    }
    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data,
                            void*) {
        auto& connection = self(user_data);
        // The buffer goes before the hook runs, so `has_send_buffer(id)` is already false in
        // `on_stream_close`. The id may still stand in `sendable_`; `write_streams` drops it when
        // it finds no buffer.
        connection.sends_.erase(id);
        std::optional<std::uint64_t> error;
        // `code` carries an application error only when this flag is set. Without it the hook gets
        // an empty optional, which keeps a clean close distinct from an error code of 0.
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
            error = code;
        }
        connection.on_stream_close(id, error);
        return 0;
    }
    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
        self(user_data).on_stream_reset(id, code);
        return 0;
    }
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                                        void* user_data, void*) {
        // libngtcp2 refers to stream bytes in place until they are acknowledged, for
        // retransmission, so this is how the buffer learns which range is no longer needed. A
        // stream without a buffer is skipped rather than given a new one.
        auto& sends = self(user_data).sends_;
        if (auto found = sends.find(id); found != sends.end()) {
            found->second.acknowledged(offset, length);
        }
        return 0;
    }
    static int extend_local_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
        self(user_data).on_stream_credit(true);
        return 0;
    }
    static int extend_local_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
        self(user_data).on_stream_credit(false);
        return 0;
    }
    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
        // The peer has widened this stream's window, so the stream gets a turn again. If it has
        // nothing to send, `write_streams` takes it off the queue.
        self(user_data).schedule(id);
        return 0;
    }
    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                             void* user_data) {
        self(user_data).on_datagram({data, length});
        return 0;
    }
    static int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                               ngtcp2_path_validation_result result, void* user_data) {
        self(user_data).on_path_validation(*path, result == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
        return 0;
    }
    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
        // Runs inside `ngtcp2_conn_read_pkt`, which then returns NGTCP2_ERR_DRAINING just as for a
        // peer's CONNECTION_CLOSE. The flag lets `read` tell the two apart.
        self(user_data).reset_received_ = true;
        return 0;
    }
    // libngtcp2's crypto helper starts from the GnuTLS session and uses this to find the
    // connection, through the `conn_ref_` stored as the session pointer.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<PeerConnection*>(ref->user_data)->conn_;
    }
};

// The order matters: the key log is detached while the session still exists, and the connection,
// which holds the session as its TLS handle, is deleted before the session is freed. Each pointer
// is checked because set-up may have stopped halfway. The credentials are members and so outlive
// the session.
PeerConnection::~PeerConnection() {
    if (tls_ != nullptr) {
        tls::KeyLog::detach(tls_);
    }
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
    }
    if (tls_ != nullptr) {
        gnutls_deinit(tls_);
    }
}

// Packet protection, key updates and path challenges go to libngtcp2's crypto helper, and the
// remaining events to `Callbacks`. It needs no object, because the table must be filled before the
// connection is created.
void PeerConnection::common_callbacks(ngtcp2_callbacks& callbacks) {
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = Callbacks::rand;
    callbacks.get_new_connection_id = Callbacks::new_connection_id;
    callbacks.remove_connection_id = Callbacks::remove_connection_id;
    callbacks.handshake_completed = Callbacks::handshake_completed;
    callbacks.stream_open = Callbacks::stream_open;
    callbacks.recv_stream_data = Callbacks::recv_stream_data;
    callbacks.stream_close = Callbacks::stream_close;
    callbacks.stream_reset = Callbacks::stream_reset;
    callbacks.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
    callbacks.extend_max_local_streams_bidi = Callbacks::extend_local_bidi;
    callbacks.extend_max_local_streams_uni = Callbacks::extend_local_uni;
    callbacks.extend_max_stream_data = Callbacks::extend_max_stream_data;
    callbacks.recv_datagram = Callbacks::recv_datagram;
    callbacks.path_validation = Callbacks::path_validation;
    callbacks.recv_stateless_reset = Callbacks::recv_stateless_reset;
}

// Needs `conn_` to exist already, as the last step hands the session to it. On a failure after
// `gnutls_init`, `tls_` stays set and the destructor frees it.
std::expected<void, tls::TlsError> PeerConnection::set_up_tls(bool server, const std::vector<std::string>& alpn,
                                                              const std::string& server_name,
                                                              std::shared_ptr<tls::Credentials> credentials,
                                                              std::shared_ptr<tls::KeyLog> key_log) {
    // GnuTLS stores only a pointer to the credentials, so this shared ownership keeps them alive
    // as long as the session.
    credentials_ = std::move(credentials);
    key_log_ = std::move(key_log);
    // QUIC does not use TLS's EndOfEarlyData message, so both roles turn it off. The server also
    // enables early data.
    const unsigned flags = server ? GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA
                                  : GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
    auto failed = [](const char* what, int rc) {
        return std::unexpected(
            tls::TlsError{tls::TlsErrorKind::Session, std::string(what) + ": " + gnutls_strerror(rc)});
    };
    if (const int rc = gnutls_init(&tls_, flags); rc != 0) {
        // Keeps the destructor from freeing a session that was never initialised.
        tls_ = nullptr;
        return failed("gnutls_init", rc);
    }
    if ((server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                : ngtcp2_crypto_gnutls_configure_client_session(tls_)) != 0) {
        return std::unexpected(tls::TlsError{tls::TlsErrorKind::Session, "libngtcp2's GnuTLS set-up refused"});
    }
    // QUIC requires TLS 1.3, so all other versions are taken out of the priority list.
    if (const int rc = gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr); rc != 0) {
        return failed("gnutls_priority_set_direct", rc);
    }
    if (const int rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_->get()); rc != 0) {
        return failed("gnutls_credentials_set", rc);
    }
    if (auto set = tls::set_alpn(tls_, alpn, server); !set) {
        return std::unexpected(set.error());
    }
    if (!server && !server_name.empty()) {
        if (const int rc = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
            rc != 0) {
            return failed("gnutls_server_name_set", rc);
        }
    }
    // The session keeps the address of `conn_ref_`, a member of this object. That holds because
    // the class can be neither copied nor moved.
    conn_ref_.get_conn = Callbacks::get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &conn_ref_);
    if (key_log_) {
        tls::KeyLog::attach(key_log_, tls_);
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return {};
}

// Fills the id with `length` random bytes and the token with its fixed length. An override must
// likewise set `datalen` and write the whole token.
void PeerConnection::make_id(ngtcp2_cid& id, std::uint8_t* token, std::size_t length) {
    random_bytes({id.data, length});
    id.datalen = length;
    random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
}

void PeerConnection::schedule(std::int64_t id) {
    // `scheduled_` mirrors the ids in `sendable_`, so scheduling a waiting stream twice leaves one
    // entry in its old place. Code that adds to or removes from one must do the same to the other.
    if (scheduled_.insert(id).second) {
        sendable_.push_back(id);
    }
}

std::optional<std::int64_t> PeerConnection::open_stream(bool bidirectional) {
    std::int64_t id = -1;
    const int rc = bidirectional ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                 : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rc != 0) {
        // Usually the peer's stream limit is reached; `on_stream_credit` tells when it has been
        // raised.
        return std::nullopt;
    }
    return id;
}

bool PeerConnection::handshake_completed() const {
    return ngtcp2_conn_get_handshake_completed(conn_) != 0;
}

std::size_t PeerConnection::max_datagram_size() const {
    return ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
}

std::size_t PeerConnection::send_quantum() const {
    return ngtcp2_conn_get_send_quantum(conn_);
}

void PeerConnection::record_end(ConnectionEnd end, std::uint64_t now) {
    // The first recorded end wins, so a later error or timer cannot hide the original cause.
    if (!end_) {
        end_ = std::move(end);
    }
    if (!gone_at_) {
        // The closing or draining period lasts three probe timeouts, as QUIC asks: with a PTO of
        // 100 ms the connection is kept for 300 ms. A period already running is not extended.
        gone_at_ = now + 3 * ngtcp2_conn_get_pto(conn_);
    }
}

// Sends nothing itself: it records the end and leaves a close for the next `write`. `expiry`
// returns 0 meanwhile, so the owner comes back at once.
void PeerConnection::fail(int code, std::uint64_t now) {
    PendingClose close;
    if (code == NGTCP2_ERR_CRYPTO) {
        // A TLS failure is reported as the QUIC crypto error range plus the alert: alert 40 gives
        // 0x100 + 0x28 = 0x128.
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close.error, ngtcp2_conn_get_tls_alert(conn_),
                                                                    nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&close.error, code, nullptr, 0);
    }
    // Must come before the move below, as it reads the code out of `close`.
    record_end(ConnectionEnd{EndKind::Failed, false, close.error.error_code, {}, ngtcp2_error_text(code)}, now);
    pending_close_ = std::move(close);
}

// Once an end is recorded, libngtcp2 is not given any more datagrams; the return code alone says
// whether this end is closing or draining.
int PeerConnection::read(std::span<const std::uint8_t> datagram, const PathStorage& path, std::uint64_t now) {
    if (gone_) {
        return NGTCP2_ERR_DRAINING;
    }
    if (end_) {
        // Closing: answer with the close again. Draining: nothing.
        if (!close_packet_.empty()) {
            // A flag rather than a counter: several datagrams arriving between two writes are
            // answered by one copy of the close.
            resend_close_ = true;
            return NGTCP2_ERR_CLOSING;
        }
        return NGTCP2_ERR_DRAINING;
    }
    ngtcp2_pkt_info info{};
    const int rc = ngtcp2_conn_read_pkt(conn_, &path.path, &info, datagram.data(), datagram.size(), now);
    switch (rc) {
        case 0: break;
        case NGTCP2_ERR_DRAINING:
            if (reset_received_) {
                record_end(ended(EndKind::StatelessReset), now);
            } else {
                ngtcp2_connection_close_error error{};
                ngtcp2_conn_get_connection_close_error(conn_, &error);
                ConnectionEnd end = ended(EndKind::PeerClosed);
                end.application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
                end.code = error.error_code;
                if (error.reason != nullptr) {
                    end.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
                }
                record_end(std::move(end), now);
            }
            break;
        case NGTCP2_ERR_CLOSING: resend_close_ = true; break;
        case NGTCP2_ERR_DROP_CONN:
            record_end(ConnectionEnd{EndKind::Failed, false, 0, {}, ngtcp2_error_text(rc)}, now);
            // libngtcp2 asks for the connection to be dropped silently, so no close is queued and
            // there is no closing period.
            gone_ = true;
            break;
        default: fail(rc, now); break;
    }
    return rc;
}

// The hook sees every datagram produced here, including closes and their repeats. `write_close`
// does not go through it.
std::size_t PeerConnection::write(std::span<std::uint8_t> out, std::uint64_t now, net::SocketAddress* to) {
    const std::size_t n = write_next(out, now, to);
    if (n > 0) {
        on_written(n);
    }
    return n;
}

// Serves the shutdown state first: a queued close goes ahead of everything, an ended connection
// can only repeat its close, and a live one writes datagrams and streams.
std::size_t PeerConnection::write_next(std::span<std::uint8_t> out, std::uint64_t now, net::SocketAddress* to) {
    if (gone_) {
        return 0;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    auto set_to = [&](const ngtcp2_path& path) {
        if (to != nullptr) {
            *to = net::SocketAddress::from(path.remote.addr, path.remote.addrlen);
        }
    };
    if (pending_close_) {
        PendingClose close = std::move(*pending_close_);
        pending_close_.reset();
        // The reason pointer is set only now because `PendingClose` has been moved since it was
        // queued, and moving a short string changes the address of its characters.
        close.error.reason = reinterpret_cast<std::uint8_t*>(close.reason.data());
        close.error.reasonlen = close.reason.size();
        ngtcp2_pkt_info info{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, out.data(), out.size(), &close.error, now);
        if (n <= 0) {
            // No close could be written, so there is nothing to repeat and the connection is
            // finished without a closing period.
            gone_ = true;
            return 0;
        }
        close_packet_.assign(out.data(), out.data() + n);
        // After `fail` the period is already running. After `close` it starts here, when the
        // packet is actually written.
        if (!gone_at_) {
            gone_at_ = now + 3 * ngtcp2_conn_get_pto(conn_);
        }
        set_to(ps.path);
        return static_cast<std::size_t>(n);
    }
    if (end_) {
        if (resend_close_ && !close_packet_.empty() && close_packet_.size() <= out.size()) {
            resend_close_ = false;
            std::copy(close_packet_.begin(), close_packet_.end(), out.begin());
            // The stored bytes are copied without asking libngtcp2, so the address comes from the
            // connection's current path.
            set_to(*ngtcp2_conn_get_path(conn_));
            return close_packet_.size();
        }
        return 0;
    }
    const std::size_t n = write_streams(out, now, ps);
    if (n > 0) {
        set_to(ps.path);
    }
    return n;
}

// Returns the size of one packet, or 0 when nothing can go out now or when a fatal error has just
// queued a close through `fail`.
std::size_t PeerConnection::write_streams(std::span<std::uint8_t> out, std::uint64_t now, ngtcp2_path_storage& ps) {
    ngtcp2_pkt_info info{};
    // DATAGRAM frames first, each in a packet of its own.
    while (!datagrams_out_.empty()) {
        std::vector<std::uint8_t>& payload = datagrams_out_.front();
        const ngtcp2_vec vec{payload.data(), payload.size()};
        int accepted = 0;
        const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &info, out.data(), out.size(), &accepted,
                                                           NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, now);
        if (n < 0) {
            // A negative result drops this payload and counts it, and the next one is tried at
            // once.
            ++datagrams_refused_;
            datagrams_out_.pop_front();
            continue;
        }
        // A packet can come back without the payload, for instance when it carries handshake data
        // instead. The payload then stays at the front for the next call.
        if (accepted != 0) {
            datagrams_out_.pop_front();
        }
        if (n == 0) {
            break;  // congestion or amplification limit: later
        }
        return static_cast<std::size_t>(n);
    }
    // A side's scripted resets happen before libngtcp2 starts a packet.
    for (const std::int64_t id : sendable_) {
        // libngtcp2 restricts which calls may be made while a packet is left open with the MORE
        // flag, so resets cannot wait for the loop below. The hook must not schedule a stream that
        // is not queued yet, since growing the deque invalidates this iteration.
        before_stream_write(id);
    }
    // As many streams as fit in one packet. In turn, the stream served is
    // always the front one and goes to the back while it has more; one after
    // another, it keeps its place, and `at` passes over the streams that can
    // send no more into this packet.
    std::size_t at = 0;
    // `tries` gives each stream queued at the start one turn, and a stream gets one more for each
    // whole piece taken. With streams 4 and 8 in turn and 4's piece taken, the queue becomes 8, 4
    // and `tries` goes 2, 3, 2, so 4 is served again after 8. Without this bound, blocked streams
    // that queue themselves again would keep the loop running.
    for (std::size_t tries = sendable_.size(); tries > 0 && at < sendable_.size(); --tries) {
        const std::int64_t id = sendable_[at];
        // Taken out up front, so each `continue` before the requeueing below drops the stream.
        // `at` then already points to the next one.
        sendable_.erase(sendable_.begin() + static_cast<std::ptrdiff_t>(at));
        scheduled_.erase(id);
        auto found = sends_.find(id);
        if (found == sends_.end() || !found->second.has_pending()) {
            continue;
        }
        SendBuffer& buffer = found->second;
        const auto data = buffer.unsent();
        const bool fin = buffer.fin_follows(data.size());
        if (data.empty() && !fin) {
            continue;
        }
        ngtcp2_vec vec{const_cast<std::uint8_t*>(data.data()), data.size()};
        ngtcp2_ssize written = -1;
        // MORE keeps the packet open after this stream's bytes, so the next stream can share it.
        const std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &info, out.data(), out.size(), &written, flags, id,
                                      data.empty() ? nullptr : &vec, data.empty() ? 0 : 1, now);
        // libngtcp2 leaves -1 when no STREAM frame was written, while 0 is valid for a frame
        // carrying only the FIN. The FIN counts as sent only with the whole piece: of 1000 final
        // bytes with 600 written, `consumed` gets 600 and false, and the FIN goes with the
        // remaining 400.
        if (written >= 0) {
            buffer.consumed(static_cast<std::size_t>(written), fin && static_cast<std::size_t>(written) == data.size());
        }
        // The stream can no longer be written, which concerns it alone: its data is given up and
        // the connection carries on.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            buffer.abandon();
            continue;
        }
        if (buffer.has_pending()) {
            // A stream whose whole piece went in and that has more gets
            // another turn, so the packet is filled from its next piece
            // rather than sent part-empty.
            const bool piece_taken =
                n == NGTCP2_ERR_WRITE_MORE && written > 0 && static_cast<std::size_t>(written) == data.size();
            if (stream_order_ == StreamOrder::InTurn) {
                schedule(id);
            } else {
                sendable_.insert(sendable_.begin() + static_cast<std::ptrdiff_t>(at), id);
                scheduled_.insert(id);
                // A taken piece leaves `at` in place, so the same stream is served next. A blocked
                // one is stepped over but keeps its rank for later packets.
                if (!piece_taken) ++at;
            }
            if (piece_taken) ++tries;
        }
        if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            continue;
        }
        if (n < 0) {
            fail(static_cast<int>(n), now);
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    // Finishes a packet the loop left open. With no stream data it still sends what libngtcp2 has
    // of its own, such as acknowledgements, handshake data or probes.
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, &ps.path, &info, out.data(), out.size(), now);
    if (n < 0) {
        fail(static_cast<int>(n), now);
        return 0;
    }
    return static_cast<std::size_t>(n);
}

// libngtcp2 derives the next permitted send time from this. Closes are not paced, so an ended
// connection skips it.
void PeerConnection::sent(std::uint64_t now) {
    if (!end_) {
        ngtcp2_conn_update_pkt_tx_time(conn_, now);
    }
}

std::optional<std::uint64_t> PeerConnection::expiry() const {
    if (gone_) {
        return std::nullopt;
    }
    if (end_) {
        // A queued close goes out at once; then the closing or draining period.
        if (pending_close_ || resend_close_) {
            // A time already past, so the owner's timer fires immediately.
            return 0;
        }
        return gone_at_;
    }
    const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_);
    // libngtcp2's value for no timer set.
    if (at == UINT64_MAX) {
        return std::nullopt;
    }
    return at;
}

void PeerConnection::handle_expiry(std::uint64_t now) {
    if (gone_) {
        return;
    }
    if (end_) {
        // A close that is still queued holds the connection back even when the period is over, so
        // it gets its chance to be written.
        if (gone_at_ && now >= *gone_at_ && !pending_close_) {
            gone_ = true;
        }
        return;
    }
    const int rc = ngtcp2_conn_handle_expiry(conn_, now);
    if (rc == NGTCP2_ERR_IDLE_CLOSE) {
        record_end(ended(EndKind::IdleTimeout), now);
        // Both timeouts end without a packet to the peer and without a closing period; the other
        // errors below go through `fail` and do send a close.
        gone_ = true;
    } else if (rc == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        record_end(ended(EndKind::HandshakeTimeout), now);
        gone_ = true;
    } else if (rc != 0) {
        fail(rc, now);
    }
}

// Has no effect once the connection has ended, so the first reason stands. No time is passed in,
// which is why the closing period starts only when `write_next` writes the packet.
void PeerConnection::close(bool application, std::uint64_t code, std::string reason) {
    if (end_) {
        return;
    }
    PendingClose close;
    if (application) {
        ngtcp2_connection_close_error_set_application_error(&close.error, code, nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error(&close.error, code, nullptr, 0);
    }
    // Copied before the move below hands the same text to `end_`.
    close.reason = reason;
    end_ = ConnectionEnd{EndKind::LocalClosed, application, code, std::move(reason), {}};
    pending_close_ = std::move(close);
}

// Skips the queue, for a caller that needs the packet immediately. `reason` is only referred to
// during the call. An end recorded earlier is kept, but the packet is stored either way, so `read`
// can have it repeated.
std::size_t PeerConnection::write_close(std::span<std::uint8_t> out, std::uint64_t now, bool application,
                                        std::uint64_t code, const std::string& reason) {
    ngtcp2_connection_close_error error;
    const auto* text = reinterpret_cast<const std::uint8_t*>(reason.data());
    if (application) {
        ngtcp2_connection_close_error_set_application_error(&error, code, text, reason.size());
    } else {
        ngtcp2_connection_close_error_set_transport_error(&error, code, text, reason.size());
    }
    ngtcp2_pkt_info info{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, out.data(), out.size(), &error, now);
    if (n <= 0) {
        return 0;
    }
    if (!end_) {
        end_ = ConnectionEnd{EndKind::LocalClosed, application, code, reason, {}};
    }
    close_packet_.assign(out.data(), out.data() + n);
    return static_cast<std::size_t>(n);
}

}  // namespace korvane::testbed::connection
