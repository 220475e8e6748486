/*
 * Runs a QUIC server on libngtcp2 with GnuTLS entirely in memory. accept builds the connection and
 * feeds it the first datagram; afterwards the caller passes datagrams to receive, calls send until
 * it returns nothing, and uses expiry and handle_expiry for timers. There is no clock inside, so
 * the now_ns values must come from one time line. The ngtcp2 callbacks record what arrives in a
 * State, and send turns the recorded stream data into echoes. Retry and Version Negotiation
 * answers are made by free functions, before a server exists.
 */
#include "support/ngtcp2_server.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <map>

#include "support/tls_peer.hpp"

namespace korvane::quic::test {

// Everything the connection needs, at one fixed heap address. path points at local and remote,
// alpn_data points into alpn, and ngtcp2 and the TLS session keep pointers to the State itself, so
// it must not be copied or moved.
struct Ngtcp2Server::State {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    // GnuTLS keeps only a pointer to the credentials, so this share has to live at least as long
    // as the session.
    std::shared_ptr<TlsCredentials> credentials;
    std::vector<gnutls_datum_t> alpn_data;
    std::vector<std::string> alpn;
    sockaddr_in local{};
    sockaddr_in remote{};
    ngtcp2_path path{};
    std::vector<std::uint8_t> scid;
    // Echo: what each client stream brought, sent back on the same stream
    // (bidirectional) or on a stream of the server's own (unidirectional).
    // Chunks never move: ngtcp2 resends from them until they are acknowledged.
    struct Echo {
        std::deque<std::vector<std::uint8_t>> chunks;
        std::size_t chunk = 0;   // the chunk being sent
        std::size_t offset = 0;  // within it
        bool fin_received = false;
        bool fin_sent = false;
        // Chosen when send first handles the stream; for a unidirectional stream it stays empty
        // until the client grants credit for one of the server's own.
        std::optional<std::int64_t> reply_stream;
    };
    std::map<std::int64_t, Echo> echoes;
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::deque<std::vector<std::uint8_t>> outgoing_datagrams;
    std::size_t datagrams_refused = 0;
    std::vector<Ngtcp2Server::PathValidation> validations;
    std::vector<std::vector<std::uint8_t>> removed_ids;
    std::vector<std::uint8_t> last_short_dcid;
    // Holds the latest nonzero result; a later successful read does not clear it.
    int last_read_error = 0;

    // The body runs before the members are destroyed, so credentials and addresses still exist
    // here. The connection goes before the session it uses as its TLS handle, and the null checks
    // cover an accept that gave up halfway.
    ~State() {
        if (conn != nullptr) {
            ngtcp2_conn_del(conn);
        }
        if (tls != nullptr) {
            gnutls_deinit(tls);
        }
    }
};

namespace {

void random_bytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    RAND_bytes(dest, static_cast<int>(len));
}

int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    RAND_bytes(cid->data, static_cast<int>(cidlen));
    cid->datalen = cidlen;
    RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// The crypto helper finds the connection through this function, starting from the conn_ref stored
// as the GnuTLS session pointer.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Ngtcp2Server::State*>(ref->user_data)->conn;
}

int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                     const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
    auto& state = *static_cast<Ngtcp2Server::State*>(user_data);
    auto& echo = state.echoes[stream_id];
    // A call can bring only the end of the stream, with no bytes; then just the flag is recorded
    // and no empty chunk is stored.
    if (datalen > 0) {
        echo.chunks.emplace_back(data, data + datalen);
    }
    echo.fin_received = echo.fin_received || (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    // The bytes are already copied, so their credit is returned at once, for the stream and for
    // the whole connection. Without both calls the client would stall after using up its initial
    // limits.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
}

int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen, void* user_data) {
    static_cast<Ngtcp2Server::State*>(user_data)->datagrams.emplace_back(data, data + datalen);
    return 0;
}

// The port in host byte order, or 0 for a missing or non-IPv4 address.
std::uint16_t port_of(const ngtcp2_addr& addr) {
    if (addr.addr == nullptr || addr.addr->sa_family != AF_INET) {
        return 0;
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(addr.addr)->sin_port);
}

// Failed and aborted validations are recorded too, with false as the outcome.
int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result result,
                    void* user_data) {
    static_cast<Ngtcp2Server::State*>(user_data)->validations.push_back(
        Ngtcp2Server::PathValidation{result == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS, port_of(path->remote)});
    return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    static_cast<Ngtcp2Server::State*>(user_data)->removed_ids.emplace_back(cid->data, cid->data + cid->datalen);
    return 0;
}

// Created at the first call and then shared by the servers of this process, so the certificate is
// generated once.
const std::shared_ptr<TlsCredentials>& server_credentials() {
    static const auto credentials = self_signed_credentials("relay");
    return credentials;
}

}  // namespace

// Answers a first Initial with a Retry packet and writes the ids involved into `options`. The same
// options must then go to accept for the client's second Initial, because the server has to
// announce both ids in its transport parameters.
std::optional<std::vector<std::uint8_t>> retry_answer(std::span<const std::uint8_t> first_datagram,
                                                      Ngtcp2ServerOptions& options) {
    ngtcp2_version_cid ids{};
    if (ngtcp2_pkt_decode_version_cid(&ids, first_datagram.data(), first_datagram.size(), 8) != 0) {
        return std::nullopt;
    }
    ngtcp2_cid client_id;
    ngtcp2_cid original;
    ngtcp2_cid fresh;
    // From the server's side the client's source id is the destination of the reply, and the id
    // the client first aimed at is needed to compute the Retry integrity tag.
    ngtcp2_cid_init(&client_id, ids.scid, ids.scidlen);
    ngtcp2_cid_init(&original, ids.dcid, ids.dcidlen);
    options.original_dcid.assign(ids.dcid, ids.dcid + ids.dcidlen);
    options.retry_scid.resize(8);
    RAND_bytes(options.retry_scid.data(), 8);
    ngtcp2_cid_init(&fresh, options.retry_scid.data(), options.retry_scid.size());
    // The token is this test server's own business: it only has to come back.
    const std::uint8_t token[] = {'r', 'e', 't', 'r', 'y', '-', 't', 'o', 'k', 'e', 'n'};
    std::vector<std::uint8_t> out(1500);
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out.data(), out.size(), ids.version, &client_id, &fresh, &original,
                                                     token, sizeof token);
    if (n <= 0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<std::uint8_t>> version_negotiation_answer(std::span<const std::uint8_t> first_datagram,
                                                                    std::span<const std::uint32_t> versions) {
    ngtcp2_version_cid ids{};
    if (ngtcp2_pkt_decode_version_cid(&ids, first_datagram.data(), first_datagram.size(), 8) != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(1500);
    // The ids are swapped: the client's source id becomes the destination of the answer, which
    // lets the client match it to its attempt.
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
        out.data(), out.size(), 0x2a, ids.scid, ids.scidlen, ids.dcid, ids.dcidlen, versions.data(), versions.size());
    if (n <= 0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Ngtcp2Server::Ngtcp2Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Ngtcp2Server::~Ngtcp2Server() = default;

std::unique_ptr<Ngtcp2Server> Ngtcp2Server::accept(std::span<const std::uint8_t> first_datagram, std::uint64_t now_ns,
                                                   const Ngtcp2ServerOptions& options, std::string& error) {
    ngtcp2_pkt_hd hd{};
    if (const int rc = ngtcp2_accept(&hd, first_datagram.data(), first_datagram.size()); rc != 0) {
        error = "ngtcp2_accept: " + std::to_string(rc);
        return nullptr;
    }
    // From here on an early return destroys the State, and its destructor releases the connection
    // and session created so far.
    auto state = std::make_unique<State>();
    State& s = *state;
    // No socket is opened; the loopback addresses only give ngtcp2 a path to identify. move_client
    // later changes the remote port in place.
    s.local.sin_family = AF_INET;
    s.local.sin_port = htons(4433);
    s.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.remote.sin_family = AF_INET;
    s.remote.sin_port = htons(50000);
    s.remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&s.local), sizeof s.local};
    s.path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&s.remote), sizeof s.remote};

    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.rand = random_bytes;
    callbacks.get_new_connection_id = new_connection_id;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.recv_stream_data = recv_stream_data;
    callbacks.recv_datagram = recv_datagram;
    callbacks.path_validation = path_validation;
    callbacks.remove_connection_id = remove_connection_id;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Sets the start of the connection's time line; later now_ns values have to continue from it.
    settings.initial_ts = now_ns;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Without a Retry, the id in this packet is the client's original one. After a Retry the
    // client addresses the id the Retry gave it, so the original has to come from the options. A
    // client compares these parameters with the ids it saw and gives up the connection when they
    // differ.
    params.original_dcid = hd.dcid;
    if (!options.retry_scid.empty()) {
        ngtcp2_cid_init(&params.original_dcid, options.original_dcid.data(), options.original_dcid.size());
        ngtcp2_cid_init(&params.retry_scid, options.retry_scid.data(), options.retry_scid.size());
        params.retry_scid_present = 1;
    }
    // These are only the opening limits; recv_stream_data raises the data limits as bytes arrive.
    params.initial_max_data = options.initial_max_data;
    params.initial_max_stream_data_bidi_local = options.initial_max_stream_data;
    params.initial_max_stream_data_bidi_remote = options.initial_max_stream_data;
    params.initial_max_stream_data_uni = options.initial_max_stream_data;
    params.initial_max_streams_bidi = options.initial_max_streams;
    params.initial_max_streams_uni = options.initial_max_streams;
    params.max_datagram_frame_size = options.max_datagram_frame_size;

    // The length of 8 is tied to receive, which cuts 8 bytes out of short headers; change both
    // together.
    s.scid.resize(8);
    RAND_bytes(s.scid.data(), 8);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, s.scid.data(), s.scid.size());

    // The client's source id is the destination for the server's packets. The last argument
    // becomes the user_data that the callbacks cast back to State.
    if (const int rc = ngtcp2_conn_server_new(&s.conn, &hd.scid, &scid, &s.path, hd.version, &callbacks, &settings,
                                              &params, nullptr, &s);
        rc != 0) {
        error = "ngtcp2_conn_server_new: " + std::to_string(rc);
        return nullptr;
    }

    s.credentials = server_credentials();
    // QUIC requires TLS 1.3, so other versions are disabled, and it has no EndOfEarlyData message,
    // so GnuTLS is told not to expect one.
    if (gnutls_init(&s.tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(s.tls) != 0 ||
        gnutls_priority_set_direct(s.tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0 ||
        gnutls_credentials_set(s.tls, GNUTLS_CRD_CERTIFICATE, s.credentials->get()) != 0) {
        error = "GnuTLS server session set-up failed";
        return nullptr;
    }
    s.alpn = options.alpn;
    for (auto& protocol : s.alpn) {
        // Each entry points at the characters of a string in s.alpn, so that vector must not
        // change after this loop.
        s.alpn_data.push_back(
            gnutls_datum_t{reinterpret_cast<unsigned char*>(protocol.data()), static_cast<unsigned>(protocol.size())});
    }
    // With the mandatory flag, a client that offers none of these protocols fails the handshake.
    gnutls_alpn_set_protocols(s.tls, s.alpn_data.data(), static_cast<unsigned>(s.alpn_data.size()),
                              GNUTLS_ALPN_MANDATORY);
    // These links must be in place before the first packet is read, because reading it already
    // drives the TLS handshake.
    s.conn_ref.get_conn = get_conn;
    s.conn_ref.user_data = &s;
    gnutls_session_set_ptr(s.tls, &s.conn_ref);
    ngtcp2_conn_set_tls_native_handle(s.conn, s.tls);

    // Only the owning pointer moves; the State keeps its address, so the pointers handed out above
    // stay valid.
    auto server = std::unique_ptr<Ngtcp2Server>(new Ngtcp2Server(std::move(state)));
    // ngtcp2_accept merely inspected the datagram. Reading it here processes the client's Initial
    // and lets send produce the server's reply.
    if (const int rc = server->receive(first_datagram, now_ns); rc != 0) {
        error = std::string("ngtcp2_conn_read_pkt: ") + ngtcp2_strerror(rc);
        return nullptr;
    }
    return server;
}

// Feeds one datagram to the connection, as if it came from the current remote address. A nonzero
// result is not necessarily a failure of the test: a close from the client yields
// NGTCP2_ERR_DRAINING.
int Ngtcp2Server::receive(std::span<const std::uint8_t> datagram, std::uint64_t now_ns) {
    // A short header carries the server's 8-byte id right after the first byte.
    if (datagram.size() > 9 && (datagram[0] & 0x80) == 0) {
        state_->last_short_dcid.assign(datagram.begin() + 1, datagram.begin() + 9);
    }
    ngtcp2_pkt_info info{};
    const int rc = ngtcp2_conn_read_pkt(state_->conn, &state_->path, &info, datagram.data(), datagram.size(), now_ns);
    if (rc != 0) {
        state_->last_read_error = rc;
    }
    return rc;
}

// Returns at most one UDP payload per call, so callers loop until it is empty. Queued DATAGRAM
// payloads come first, then echoes in order of stream id, then whatever else ngtcp2 has pending.
std::optional<std::vector<std::uint8_t>> Ngtcp2Server::send(std::uint64_t now_ns) {
    std::vector<std::uint8_t> out(1500);
    ngtcp2_pkt_info info{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    while (!state_->outgoing_datagrams.empty()) {
        std::vector<std::uint8_t>& payload = state_->outgoing_datagrams.front();
        const ngtcp2_vec vec{payload.data(), payload.size()};
        int accepted = 0;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_datagram(state_->conn, &ps.path, &info, out.data(), out.size(), &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, now_ns);
        // A negative result drops the payload and counts it, and the next one is tried, so a
        // payload the connection refuses does not block the queue.
        if (n < 0) {
            ++state_->datagrams_refused;
            state_->outgoing_datagrams.pop_front();
            continue;
        }
        // A packet can be written without the payload when other frames filled it. The payload
        // then stays at the front for a later call, although the packet is still returned.
        if (accepted != 0) {
            state_->outgoing_datagrams.pop_front();
        }
        if (n == 0) {
            break;  // congestion or amplification limit: later
        }
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    for (auto& [id, echo] : state_->echoes) {
        if (echo.fin_sent) {
            continue;
        }
        // Bit 0x02 of a stream id marks a unidirectional stream: id 4 is answered on stream 4
        // itself, while id 6 needs a new server stream.
        const bool bidi = (id & 0x02) == 0;
        if (!echo.reply_stream) {
            if (bidi) {
                echo.reply_stream = id;
            } else {
                std::int64_t reply = 0;
                if (ngtcp2_conn_open_uni_stream(state_->conn, &reply, nullptr) != 0) {
                    continue;  // no stream credit yet
                }
                echo.reply_stream = reply;
            }
        }
        const bool have_data = echo.chunk < echo.chunks.size();
        if (!have_data && !echo.fin_received) {
            continue;
        }
        ngtcp2_vec vec{};
        if (have_data) {
            auto& chunk = echo.chunks[echo.chunk];
            // Continues inside a partly sent chunk: after 1100 of 3000 bytes, base moves on by
            // 1100 and len is 1900.
            vec.base = chunk.data() + echo.offset;
            vec.len = chunk.size() - echo.offset;
        }
        // The end flag goes with the final chunk, or alone when all chunks were sent before the
        // client's end arrived. With three chunks it is set at index 2, provided the client has
        // finished.
        const bool last = echo.fin_received && (!have_data || echo.chunk + 1 == echo.chunks.size());
        ngtcp2_ssize written = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(state_->conn, &ps.path, &info, out.data(), out.size(),
                                                         &written, last ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0,
                                                         *echo.reply_stream, &vec, have_data ? 1 : 0, now_ns);
        if (n < 0) {
            // A blocked or shut stream affects only itself, so the others still get their turn;
            // other errors end the call.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                continue;
            }
            return std::nullopt;
        }
        // ngtcp2 leaves -1 when the packet took nothing from this stream, whereas 0 is a real
        // result: an end flag sent without data.
        if (written >= 0) {
            echo.offset += static_cast<std::size_t>(written);
            if (have_data && echo.offset == echo.chunks[echo.chunk].size()) {
                ++echo.chunk;
                echo.offset = 0;
            }
            // `last` alone is not enough, because a packet may take only part of the final chunk
            // and then carries no end flag. The stream is done once the index has passed the last
            // chunk.
            if (last && echo.chunk == echo.chunks.size()) {
                echo.fin_sent = true;
            }
        }
        if (n == 0) {
            continue;
        }
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    // Handshake data, acknowledgements and retransmissions leave this way when no stream write has
    // carried them. Zero means nothing to send, and errors are reported in the same way, as no
    // datagram.
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(state_->conn, &ps.path, &info, out.data(), out.size(), now_ns);
    if (n <= 0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The id chosen in accept; it stays the same when the client switches to a later one.
std::vector<std::uint8_t> Ngtcp2Server::scid() const {
    return state_->scid;
}

// Builds the closing datagram but does not deliver it: the caller has to hand the result to the
// client. The connection enters its closing period once the packet is written.
std::optional<std::vector<std::uint8_t>> Ngtcp2Server::close(std::uint64_t now_ns, bool application, std::uint64_t code,
                                                             const std::string& reason) {
    ngtcp2_connection_close_error error;
    const auto* text = reinterpret_cast<const std::uint8_t*>(reason.data());
    if (application) {
        ngtcp2_connection_close_error_set_application_error(&error, code, text, reason.size());
    } else {
        ngtcp2_connection_close_error_set_transport_error(&error, code, text, reason.size());
    }
    std::vector<std::uint8_t> out(1500);
    ngtcp2_pkt_info info{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(state_->conn, &ps.path, &info, out.data(), out.size(), &error, now_ns);
    if (n <= 0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Ngtcp2Server::ReceivedClose Ngtcp2Server::received_close() const {
    ngtcp2_connection_close_error error{};
    ngtcp2_conn_get_connection_close_error(state_->conn, &error);
    ReceivedClose out;
    out.application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    out.code = error.error_code;
    // The reason pointer belongs to the connection, so the text is copied out; a close without one
    // leaves the string empty.
    if (error.reason != nullptr) {
        out.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    }
    return out;
}

// Only queues the payload; a later send writes it, and a refusal shows up solely in
// datagrams_refused.
void Ngtcp2Server::send_datagram(std::vector<std::uint8_t> payload) {
    state_->outgoing_datagrams.push_back(std::move(payload));
}

std::size_t Ngtcp2Server::datagrams_refused() const {
    return state_->datagrams_refused;
}

// The token leaves in a NEW_TOKEN frame with a later send.
int Ngtcp2Server::submit_new_token(std::span<const std::uint8_t> token) {
    return ngtcp2_conn_submit_new_token(state_->conn, token.data(), token.size());
}

// Returns nonzero when ngtcp2 does not allow an update at this point, for example while an earlier
// one is still unconfirmed.
int Ngtcp2Server::initiate_key_update(std::uint64_t now_ns) {
    return ngtcp2_conn_initiate_key_update(state_->conn, now_ns);
}

std::optional<std::uint64_t> Ngtcp2Server::expiry() const {
    const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(state_->conn);
    // ngtcp2 reports UINT64_MAX when no timer is armed. Other values are absolute times on the
    // now_ns line and may already have passed.
    if (at == UINT64_MAX) {
        return std::nullopt;
    }
    return at;
}

void Ngtcp2Server::handle_expiry(std::uint64_t now_ns) {
    ngtcp2_conn_handle_expiry(state_->conn, now_ns);
}

// The path handed to ngtcp2 points at this address, so the next receive appears to come from the
// new port, which ngtcp2 treats as a client migration. Until then current_path_port can still give
// the old one.
void Ngtcp2Server::move_client(std::uint16_t port) {
    state_->remote.sin_port = htons(port);
}

std::uint16_t Ngtcp2Server::client_port() const {
    return ntohs(state_->remote.sin_port);
}

std::uint16_t Ngtcp2Server::current_path_port() const {
    return port_of(ngtcp2_conn_get_path(state_->conn)->remote);
}

const std::vector<Ngtcp2Server::PathValidation>& Ngtcp2Server::path_validations() const {
    return state_->validations;
}

std::vector<std::vector<std::uint8_t>> Ngtcp2Server::active_ids() const {
    // Sized by the count first, then trimmed to the number actually written.
    std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(state_->conn));
    ids.resize(ngtcp2_conn_get_scid(state_->conn, ids.data()));
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& id : ids) {
        out.emplace_back(id.data, id.data + id.datalen);
    }
    return out;
}

const std::vector<std::vector<std::uint8_t>>& Ngtcp2Server::removed_ids() const {
    return state_->removed_ids;
}

const std::vector<std::uint8_t>& Ngtcp2Server::last_short_header_id() const {
    return state_->last_short_dcid;
}

int Ngtcp2Server::last_read_error() const {
    return state_->last_read_error;
}

// Closing follows a close this server sent, draining one it received.
bool Ngtcp2Server::closing_or_draining() const {
    return ngtcp2_conn_is_in_closing_period(state_->conn) != 0 || ngtcp2_conn_is_in_draining_period(state_->conn) != 0;
}

bool Ngtcp2Server::handshake_completed() const {
    return ngtcp2_conn_get_handshake_completed(state_->conn) != 0;
}

const std::vector<std::vector<std::uint8_t>>& Ngtcp2Server::received_datagrams() const {
    return state_->datagrams;
}

}  // namespace korvane::quic::test
