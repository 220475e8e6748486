/*
 * Runs a libngtcp2 server connection without sockets: datagrams go in through receive, come out
 * through send or close, and the caller passes the time to the calls that need it. accept builds
 * the connection from the client's first datagram and the options. When a Retry comes first,
 * retry_answer must run before accept on the same options, since it stores the two ids accept
 * hands on. Most other methods read from the connection, or from the State that its callback and
 * receive fill in.
 */
#include "testbed/in_memory/ngtcp2_server.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "testbed/server/server_connection.hpp"

namespace korvane::testbed::in_memory {

namespace {

// The addresses the in-memory link pretends the two ends have.
constexpr std::uint16_t kServerPort = 4433;
// Only the starting port: move_client can replace it later.
constexpr std::uint16_t kClientPort = 50000;

// Made on the first call and shared by the servers accepted afterwards, so the cost of a key and
// certificate is paid once per process. value() throws if the certificate can't be made.
const std::shared_ptr<tls::Credentials>& server_credentials() {
    static const auto credentials = tls::Credentials::self_signed(tls::CertificateRequest{}).value();
    return credentials;
}

// Translates the test's options into the scenario a ServerConnection runs. One stream data limit
// fills all three per-stream windows, and one stream count serves both bidirectional and
// unidirectional streams.
server::Scenario scenario_of(const Ngtcp2ServerOptions& options) {
    server::Scenario scenario;
    scenario.alpn = options.alpn;
    scenario.transport.initial_max_data = options.initial_max_data;
    scenario.transport.initial_max_stream_data_bidi_local = options.initial_max_stream_data;
    scenario.transport.initial_max_stream_data_bidi_remote = options.initial_max_stream_data;
    scenario.transport.initial_max_stream_data_uni = options.initial_max_stream_data;
    scenario.transport.initial_max_streams_bidi = options.initial_max_streams;
    scenario.transport.initial_max_streams_uni = options.initial_max_streams;
    scenario.transport.max_datagram_frame_size = options.max_datagram_frame_size;
    // libngtcp2's own defaults: no idle timeout, two active ids.
    scenario.transport.max_idle_timeout_ms = 0;
    scenario.transport.active_connection_id_limit = NGTCP2_DEFAULT_ACTIVE_CONNECTION_ID_LIMIT;
    scenario.credit_closed_streams = false;
    scenario.bidi = options.source ? server::BidiBehaviour::Source : server::BidiBehaviour::Echo;
    scenario.uni = server::UniBehaviour::Echo;
    return scenario;
}

}  // namespace

// Everything the connection refers to while it lives. It sits on the heap and must not move,
// because the connection's setup holds the scenario's address and the id_retired callback holds a
// pointer to the whole State.
struct Ngtcp2Server::State {
    server::Scenario scenario;
    server::ConnectionRecord record;
    connection::PathStorage path;
    std::vector<std::vector<std::uint8_t>> removed_ids;
    std::vector<std::uint8_t> last_short_dcid;
    int last_read_error = 0;
    // Last, so that it goes before what it points to.
    std::unique_ptr<server::ServerConnection> connection;
};

// Fills original_dcid and retry_scid in the options before the packet is written, so they are
// changed even when writing then fails. Only a datagram whose header can't be decoded leaves them
// untouched.
std::optional<std::vector<std::uint8_t>> retry_answer(std::span<const std::uint8_t> first_datagram,
                                                      Ngtcp2ServerOptions& options) {
    ngtcp2_version_cid ids{};
    // The last argument is the id length assumed for short headers, which don't carry one; long
    // headers state their own lengths.
    if (ngtcp2_pkt_decode_version_cid(&ids, first_datagram.data(), first_datagram.size(), 8) != 0) {
        return std::nullopt;
    }
    // The Retry goes to the id the client chose for itself and comes from the fresh one. The
    // client's original destination id isn't sent as a field but enters the integrity tag, by
    // which the client ties the Retry to its own Initial.
    ngtcp2_cid client_id;
    ngtcp2_cid original;
    ngtcp2_cid fresh;
    ngtcp2_cid_init(&client_id, ids.scid, ids.scidlen);
    ngtcp2_cid_init(&original, ids.dcid, ids.dcidlen);
    options.original_dcid.assign(ids.dcid, ids.dcid + ids.dcidlen);
    options.retry_scid.resize(connection::kServerIdBytes);
    connection::random_bytes(options.retry_scid);
    ngtcp2_cid_init(&fresh, options.retry_scid.data(), options.retry_scid.size());
    // The token is this test server's own business: it only has to come back.
    const std::uint8_t token[] = {'r', 'e', 't', 'r', 'y', '-', 't', 'o', 'k', 'e', 'n'};
    std::vector<std::uint8_t> out(1500);
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out.data(), out.size(), ids.version, &client_id, &fresh, &original,
                                                     token, sizeof token);
    if (n <= 0) {
        return std::nullopt;
    }
    // The buffer is cut to the bytes written, as its whole size would go out as the datagram.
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
    // The client's ids go back swapped: its source id becomes the destination and its destination
    // id the source. A client ignores a Version Negotiation packet that doesn't mirror them.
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
    auto state = std::make_unique<State>();
    // The raw pointer stays good after the unique_ptr is moved into the server below, as the move
    // hands over ownership and leaves the State where it is.
    State* s = state.get();
    s->scenario = scenario_of(options);
    s->path = connection::PathStorage(net::SocketAddress::loopback_v4(kServerPort),
                                      net::SocketAddress::loopback_v4(kClientPort));
    server::ServerConnection::Setup setup;
    setup.scenario = &s->scenario;
    setup.credentials = server_credentials();
    setup.reset_secret.resize(32);
    connection::random_bytes(setup.reset_secret);
    // Tokens only come with NEW_CONNECTION_ID frames.
    setup.announce_reset_token = false;
    setup.original_dcid = options.original_dcid;
    setup.retry_scid = options.retry_scid;
    // Copies the id, since the span is only a view of bytes held elsewhere.
    setup.id_retired = [s](std::span<const std::uint8_t> id) { s->removed_ids.emplace_back(id.begin(), id.end()); };
    auto accepted = server::ServerConnection::accept(first_datagram, s->path, now_ns, std::move(setup), s->record);
    if (!accepted) {
        error = accepted.error();
        return nullptr;
    }
    s->connection = std::move(*accepted);
    // A connection can be created and still have ended while reading the first datagram; that
    // counts as a refusal too, and the State is destroyed with it.
    if (const auto& end = s->connection->end()) {
        error = "ngtcp2_conn_read_pkt: " + end->detail;
        return nullptr;
    }
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<Ngtcp2Server>(new Ngtcp2Server(std::move(state)));
}

// Feeds one datagram to the connection as coming over the current path, so a move_client call
// takes effect here.
int Ngtcp2Server::receive(std::span<const std::uint8_t> datagram, std::uint64_t now_ns) {
    // A short header carries the server's id right after the first byte.
    if (datagram.size() > connection::kServerIdBytes + 1 && (datagram[0] & 0x80) == 0) {
        state_->last_short_dcid.assign(datagram.begin() + 1, datagram.begin() + 1 + connection::kServerIdBytes);
    }
    const int rc = state_->connection->receive(datagram, state_->path, now_ns);
    // A later success doesn't clear the error, so a test can look for it at the end.
    if (rc != 0) {
        state_->last_read_error = rc;
    }
    return rc;
}

// Gives at most one datagram per call; call it until it returns none to drain what is ready.
std::optional<std::vector<std::uint8_t>> Ngtcp2Server::send(std::uint64_t now_ns) {
    std::vector<std::uint8_t> out(1500);
    const std::size_t n = state_->connection->write(out, now_ns);
    if (n == 0) {
        return std::nullopt;
    }
    out.resize(n);
    return out;
}

std::vector<std::uint8_t> Ngtcp2Server::scid() const {
    return state_->connection->scid();
}

std::optional<std::vector<std::uint8_t>> Ngtcp2Server::close(std::uint64_t now_ns, bool application, std::uint64_t code,
                                                             const std::string& reason) {
    std::vector<std::uint8_t> out(1500);
    const std::size_t n = state_->connection->write_close(out, now_ns, application, code, reason);
    if (n == 0) {
        return std::nullopt;
    }
    out.resize(n);
    return out;
}

// Copies the reason by its length, since ngtcp2 gives a pointer and a size rather than a
// terminated string. The type separates an application close from the others, so equal codes of
// both kinds can be told apart.
Ngtcp2Server::ReceivedClose Ngtcp2Server::received_close() const {
    ngtcp2_connection_close_error error{};
    ngtcp2_conn_get_connection_close_error(state_->connection->native(), &error);
    ReceivedClose out;
    out.application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    out.code = error.error_code;
    if (error.reason != nullptr) {
        out.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    }
    return out;
}

void Ngtcp2Server::send_datagram(std::vector<std::uint8_t> payload) {
    state_->connection->queue_datagram(std::move(payload));
}

std::size_t Ngtcp2Server::datagrams_refused() const {
    return state_->connection->datagrams_refused();
}

int Ngtcp2Server::submit_new_token(std::span<const std::uint8_t> token) {
    return ngtcp2_conn_submit_new_token(state_->connection->native(), token.data(), token.size());
}

int Ngtcp2Server::initiate_key_update(std::uint64_t now_ns) {
    return ngtcp2_conn_initiate_key_update(state_->connection->native(), now_ns);
}

std::optional<std::uint64_t> Ngtcp2Server::expiry() const {
    const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(state_->connection->native());
    // ngtcp2 reports the largest timestamp when no timer is set, which becomes none here.
    if (at == UINT64_MAX) {
        return std::nullopt;
    }
    return at;
}

// Runs the timers due at now_ns. Packets they call for, such as probes, are not returned here but
// come from send.
void Ngtcp2Server::handle_expiry(std::uint64_t now_ns) {
    ngtcp2_conn_handle_expiry(state_->connection->native(), now_ns);
}

// Changes only the path that receive passes on. ngtcp2 learns of the new port with the next
// datagram read, so until then, and while it has not switched paths, client_port and
// current_path_port can differ.
void Ngtcp2Server::move_client(std::uint16_t port) {
    state_->path = connection::PathStorage(state_->path.local, state_->path.remote.with_port(port));
}

std::uint16_t Ngtcp2Server::client_port() const {
    return state_->path.remote.port();
}

std::uint16_t Ngtcp2Server::current_path_port() const {
    const ngtcp2_path* path = ngtcp2_conn_get_path(state_->connection->native());
    return net::SocketAddress::from(path->remote.addr, path->remote.addrlen).port();
}

std::vector<Ngtcp2Server::PathValidation> Ngtcp2Server::path_validations() const {
    std::vector<PathValidation> out;
    for (const auto& validation : state_->connection->path_validations()) {
        out.push_back(PathValidation{validation.success, validation.remote.port()});
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> Ngtcp2Server::active_ids() const {
    return state_->connection->active_ids();
}

// Filled by the id_retired callback set in accept, in the order the ids were retired.
const std::vector<std::vector<std::uint8_t>>& Ngtcp2Server::removed_ids() const {
    return state_->removed_ids;
}

// Empty until a short-header datagram arrives; long-header ones leave it as it was.
const std::vector<std::uint8_t>& Ngtcp2Server::last_short_header_id() const {
    return state_->last_short_dcid;
}

int Ngtcp2Server::last_read_error() const {
    return state_->last_read_error;
}

// In QUIC the closing period follows a close this end sent, the draining period one it received;
// either way the connection carries no more data.
bool Ngtcp2Server::closing_or_draining() const {
    ngtcp2_conn* conn = state_->connection->native();
    return ngtcp2_conn_is_in_closing_period(conn) != 0 || ngtcp2_conn_is_in_draining_period(conn) != 0;
}

bool Ngtcp2Server::handshake_completed() const {
    return state_->connection->handshake_completed();
}

const std::vector<std::vector<std::uint8_t>>& Ngtcp2Server::received_datagrams() const {
    return state_->connection->received_datagrams();
}

}  // namespace korvane::testbed::in_memory
