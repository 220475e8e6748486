/*
 * Runs one QUIC connection on an event loop thread and gives callers a blocking interface to it.
 * Public calls hop onto that thread, or wait until a condition holds there, so callers need no
 * lock around the connection. Arriving datagrams and expired timers change the connection's state;
 * the step after each round then sends what is due, arms the timer again and wakes the waiting
 * callers. Streams go by ticket: starting one gives a ticket, a wait lasts until the stream is
 * done or the connection ended, and a last call on the loop turns the stream's state into a
 * result.
 */
#include "testbed/client/ngtcp2_client.hpp"

#include <sys/epoll.h>

#include "testbed/client/client_connection.hpp"
#include "testbed/connection/datagram_writer.hpp"
#include "testbed/net/clock.hpp"
#include "testbed/net/event_loop.hpp"
#include "testbed/net/send_queue.hpp"
#include "testbed/net/udp_socket.hpp"
#include "testbed/protocol/constants.hpp"
#include "testbed/tls/session_facts.hpp"

namespace korvane::testbed::client {

namespace {

// Limits how much one readable event may read, so that a steady flow of datagrams does not hold
// back the timer and the sending in `after_round`.
constexpr int kReceiveRoundsPerEvent = 8;

ClientError error_of(ClientErrorKind kind, std::string detail = {}) {
    ClientError error;
    error.kind = kind;
    error.detail = std::move(detail);
    return error;
}

}  // namespace

std::vector<std::string> session_alpn_list() {
    return {protocol::kSessionAlpnList.begin(), protocol::kSessionAlpnList.end()};
}

// The state the client's thread works on. Socket, queue and connection start out empty because
// `open` fills them on that thread; the queue is built on the socket, so it is declared after it
// and destroyed before it.
struct Ngtcp2Client::Loop {
    explicit Loop(Ngtcp2Client& client) : owner(client) {}

    Ngtcp2Client& owner;
    std::optional<net::UdpSocket> socket;
    std::optional<net::SendQueue> queue;
    connection::DatagramWriter writer;
    std::unique_ptr<ClientConnection> connection;
    // Last: its thread stops before anything above goes.
    std::unique_ptr<net::EventLoop> events;

    std::expected<void, ClientError> open(const ClientOptions& options, std::shared_ptr<tls::Credentials> credentials,
                                          std::shared_ptr<tls::KeyLog> key_log);
    void on_socket(std::uint32_t ready);
    void on_timer();
    void after_round();
};

// Must run on the loop's thread, with `events` already set: the socket has to be opened in the
// network namespace that thread entered. A failure leaves `connection` null, which the destructor
// allows for.
std::expected<void, ClientError> Ngtcp2Client::Loop::open(const ClientOptions& options,
                                                          std::shared_ptr<tls::Credentials> credentials,
                                                          std::shared_ptr<tls::KeyLog> key_log) {
    auto bound = net::UdpSocket::bind(options.bind.value_or(net::SocketAddress::any(options.server.family())));
    if (!bound) {
        return std::unexpected(error_of(ClientErrorKind::Setup, net::message(bound.error())));
    }
    socket.emplace(std::move(*bound));
    queue.emplace(*socket);
    // The local address is asked of the bound socket, not taken from the options, because the
    // default bind leaves the port to the system.
    const connection::PathStorage path(socket->local_address(), options.server);
    auto made =
        ClientConnection::create(options, path, net::monotonic_ns(), std::move(credentials), std::move(key_log));
    if (!made) {
        return std::unexpected(made.error());
    }
    connection = std::move(*made);
    // The handlers use `connection` without a null check, so they are registered only once it
    // exists.
    events->watch(socket->fd(), [this](std::uint32_t ready) { on_socket(ready); });
    events->on_timer([this] { on_timer(); });
    events->after_each_round([this] { after_round(); });
    after_round();  // the first Initial
    return {};
}

void Ngtcp2Client::Loop::on_socket(std::uint32_t ready) {
    // Interest in writability is dropped only when `resume` reports success; otherwise it stays on
    // and the next EPOLLOUT tries again.
    if ((ready & EPOLLOUT) != 0 && queue->resume()) {
        events->want_writable(socket->fd(), false);
    }
    if ((ready & EPOLLIN) != 0) {
        net::read_batches(
            *socket, kReceiveRoundsPerEvent, [this](const net::ReceivedDatagram& datagram, std::uint64_t now) {
                // The path is built from the datagram's own sender, not from the configured
                // server, so libngtcp2 sees where each datagram really came from.
                connection->read(datagram.bytes, connection::PathStorage(socket->local_address(), datagram.from), now);
            });
    }
}

void Ngtcp2Client::Loop::on_timer() {
    const std::uint64_t now = net::monotonic_ns();
    // The deadline is asked for again because it may have moved or gone since the timer was armed.
    // A wake-up that comes too early does nothing here.
    if (const auto at = connection->expiry(); at && *at <= now) {
        connection->handle_expiry(now);
    }
}

void Ngtcp2Client::Loop::after_round() {
    const std::uint64_t now = net::monotonic_ns();
    // `flush` returns true when it used up its send budget while the queue could still take more.
    // Asking for another round, instead of looping here, lets the socket and the timer have their
    // turn in between.
    if (!queue->blocked() && writer.flush(*connection, *queue, now)) {
        events->run_again();
    }
    // Checked a second time because the flush above may itself have filled the queue.
    if (queue->blocked()) {
        events->want_writable(socket->fd(), true);
    }
    // Comes after the flush, since sending packets can change libngtcp2's next deadline. Waiters
    // are told last, so they check the state this round left behind.
    events->arm_timer(connection->expiry());
    owner.rounds_.round_completed();
}

Ngtcp2Client::Ngtcp2Client(ClientOptions options) : options_(std::move(options)) {}

// The thread has to stop here, not in the members' own destructors: `rounds_` is declared after
// `loop_` and goes first, while `after_round` still uses it. The checks cover a `connect` that
// failed before the loop started or before the connection was made.
Ngtcp2Client::~Ngtcp2Client() {
    if (loop_ && loop_->events) {
        loop_->events->call([this] {
            if (loop_->connection && !loop_->connection->end()) {
                loop_->connection->close(true, 0, {});
            }
        });
        loop_->events->stop();
    }
}

std::expected<std::unique_ptr<Ngtcp2Client>, ClientError> Ngtcp2Client::connect(ClientOptions options,
                                                                                Timeout timeout) {
    std::unique_ptr<Ngtcp2Client> client(new Ngtcp2Client(std::move(options)));
    client->loop_ = std::make_unique<Loop>(*client);
    Loop& loop = *client->loop_;
    auto credentials = tls::Credentials::empty();
    if (!credentials) {
        return std::unexpected(error_of(ClientErrorKind::Setup, tls::message(credentials.error())));
    }
    std::shared_ptr<tls::KeyLog> key_log;
    if (client->options_.key_log_path) {
        auto log = tls::KeyLog::open(*client->options_.key_log_path);
        if (!log) {
            return std::unexpected(error_of(ClientErrorKind::Setup, tls::message(log.error())));
        }
        key_log = std::move(*log);
    }
    auto events = net::EventLoop::start("tb-client", client->options_.network_namespace);
    if (!events) {
        return std::unexpected(error_of(ClientErrorKind::Setup, net::message(events.error())));
    }
    loop.events = std::move(*events);
    auto opened = loop.events->call([&] { return loop.open(client->options_, *credentials, key_log); });
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // Also ends when the connection does, so a refused handshake is reported at once and does not
    // use up the timeout.
    const bool settled = client->wait(
        [&loop] { return loop.connection->handshake_completed() || loop.connection->end().has_value(); }, timeout);
    return loop.events->call([&]() -> std::expected<std::unique_ptr<Ngtcp2Client>, ClientError> {
        // A relay may close right after its handshake: the client is still
        // handed over, and its end tells how.
        if (loop.connection->handshake_completed()) {
            // The explicit move is needed because `client` is captured by reference. On the error
            // path it stays with `connect`, whose return destroys it and so closes the connection
            // and stops the thread.
            return std::move(client);
        }
        // If the wait ran out, the kind is TimedOut; if the connection ended first, it is
        // Handshake and `end` says how.
        ClientError error = error_of(settled ? ClientErrorKind::Handshake : ClientErrorKind::TimedOut);
        error.end = loop.connection->end();
        return std::unexpected(std::move(error));
    });
}

bool Ngtcp2Client::wait(const std::function<bool()>& check, Timeout timeout) const {
    // The timeout becomes a fixed deadline once, so repeated checks share it and do not each start
    // it afresh.
    return rounds_.wait_until(*loop_->events, check, std::chrono::steady_clock::now() + timeout);
}

// True does not mean that the stream finished: an unknown ticket or an ended connection also stops
// the wait. Callers therefore ask `done` again on the loop.
bool Ngtcp2Client::wait_stream(std::uint64_t ticket, Timeout timeout) const {
    return wait(
        [this, ticket] {
            const Outgoing* out = loop_->connection->outgoing(ticket);
            return out == nullptr || out->done() || loop_->connection->end().has_value();
        },
        timeout);
}

std::optional<std::string> Ngtcp2Client::alpn() const {
    return loop_->events->call([this] { return tls::negotiated_alpn(loop_->connection->session()); });
}

net::SocketAddress Ngtcp2Client::local_address() const {
    return loop_->events->call([this] { return loop_->socket->local_address(); });
}

connection::TransportParameters Ngtcp2Client::server_parameters() const {
    return loop_->events->call([this] {
        const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(loop_->connection->native());
        // libngtcp2 gives null until the peer's parameters are known; the caller then gets default
        // values.
        return params != nullptr ? connection::from_ngtcp2(*params) : connection::TransportParameters{};
    });
}

std::expected<std::vector<std::uint8_t>, ClientError> Ngtcp2Client::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t size) const {
    return loop_->events->call([&]() -> std::expected<std::vector<std::uint8_t>, ClientError> {
        auto exported = tls::export_keying_material(loop_->connection->session(), label, context, size);
        if (!exported) {
            return std::unexpected(error_of(ClientErrorKind::Exporter, tls::message(exported.error())));
        }
        return std::move(*exported);
    });
}

namespace {

// What a finished (or unfinished) stream of the client comes to.
std::expected<void, ClientError> settle(const Outgoing* out, const ClientConnection& connection, bool finished) {
    if (out == nullptr) {
        return std::unexpected(error_of(ClientErrorKind::TimedOut, "unknown stream"));
    }
    // Tested first, so a reset is reported as such even if the stream also closed with a code or
    // the wait ran out.
    if (out->reset_code) {
        ClientError error = error_of(ClientErrorKind::StreamReset);
        error.code = out->reset_code;
        return std::unexpected(std::move(error));
    }
    // A bidirectional stream whose answer arrived in full counts as a success even if it closed
    // with a code. With close code 5, a unidirectional stream gives StreamStopped, but a
    // bidirectional one with `received_fin` passes.
    if (finished && out->close_code && !(out->bidirectional && out->received_fin)) {
        ClientError error = error_of(ClientErrorKind::StreamStopped);
        error.code = out->close_code;
        return std::unexpected(std::move(error));
    }
    if (!finished) {
        // A stream without an id never got credit. The connection's end, if there is one, explains
        // more than either kind and replaces it.
        ClientError error = error_of(out->id ? ClientErrorKind::TimedOut : ClientErrorKind::NoStreamCredit);
        if (connection.end()) {
            error.kind = ClientErrorKind::ConnectionEnded;
            error.end = connection.end();
        }
        return std::unexpected(std::move(error));
    }
    return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ClientError> Ngtcp2Client::exchange(std::vector<std::uint8_t> bytes,
                                                                             Timeout timeout) {
    const std::uint64_t ticket =
        loop_->events->call([&] { return loop_->connection->start(true, std::move(bytes), 0, false); });
    const bool finished = wait_stream(ticket, timeout);
    return loop_->events->call([&]() -> std::expected<std::vector<std::uint8_t>, ClientError> {
        const Outgoing* out = loop_->connection->outgoing(ticket);
        // Passing `done` as well as the wait's result keeps a partial answer, cut off by the
        // connection's end, from being returned as complete.
        auto settled = settle(out, *loop_->connection, finished && out != nullptr && out->done());
        if (!settled) {
            // The ticket never leaves this call, so nobody could release it later; success forgets
            // the stream through `take`.
            loop_->connection->release(ticket);
            return std::unexpected(settled.error());
        }
        return loop_->connection->take(ticket).received;
    });
}

std::expected<std::uint64_t, ClientError> Ngtcp2Client::request_source(std::uint64_t count, Timeout timeout) {
    std::vector<std::uint8_t> request(protocol::kSourceRequestBytes);
    for (std::size_t i = 0; i < request.size(); ++i) {
        // Writes the count in big-endian order, lowest byte last: 258 puts 2 in the last byte, 1
        // in the one before it and 0 in the rest.
        request[request.size() - 1 - i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    const std::uint64_t ticket =
        loop_->events->call([&] { return loop_->connection->start(true, std::move(request), 0, true); });
    const bool finished = wait_stream(ticket, timeout);
    return loop_->events->call([&]() -> std::expected<std::uint64_t, ClientError> {
        const Outgoing* out = loop_->connection->outgoing(ticket);
        auto settled = settle(out, *loop_->connection, finished && out != nullptr && out->done());
        if (!settled) {
            loop_->connection->release(ticket);
            return std::unexpected(settled.error());
        }
        const Outgoing taken = loop_->connection->take(ticket);
        // Only wrong bytes are an error here. A short answer is not: its count is returned for the
        // caller to compare with what was asked.
        if (!taken.pattern_ok) {
            return std::unexpected(error_of(ClientErrorKind::Corrupt, "source"));
        }
        return taken.received_count;
    });
}

std::uint64_t Ngtcp2Client::start_uni(std::vector<std::uint8_t> bytes) {
    return loop_->events->call([&] { return loop_->connection->start(false, std::move(bytes), 0, false); });
}

std::uint64_t Ngtcp2Client::start_uni_pattern(std::uint64_t count) {
    return loop_->events->call([&] { return loop_->connection->start(false, {}, count, false); });
}

std::expected<StreamOutcome, ClientError> Ngtcp2Client::finish(std::uint64_t ticket, Timeout timeout) {
    const bool finished = wait_stream(ticket, timeout);
    return loop_->events->call([&]() -> std::expected<StreamOutcome, ClientError> {
        const Outgoing* out = loop_->connection->outgoing(ticket);
        const bool done = finished && out != nullptr && out->done();
        // A stop is an outcome here and not an error, so a done stream with a close code bypasses
        // `settle`, which would report StreamStopped. Close code 9 gives `stopped` 9 and
        // `delivered` false.
        if (!done || out->reset_code) {
            auto settled = settle(out, *loop_->connection, done);
            // A stream still waiting may be finished by a later call.
            if (done || loop_->connection->end()) {
                loop_->connection->release(ticket);
            }
            return std::unexpected(settled.error());
        }
        const Outgoing taken = loop_->connection->take(ticket);
        StreamOutcome outcome;
        outcome.id = *taken.id;
        outcome.stopped = taken.close_code;
        outcome.delivered = !taken.close_code;
        return outcome;
    });
}

std::expected<StreamOutcome, ClientError> Ngtcp2Client::send_uni(std::vector<std::uint8_t> bytes, Timeout timeout) {
    return finish(start_uni(std::move(bytes)), timeout);
}

std::vector<IncomingStream> Ngtcp2Client::incoming() const {
    // The caller gets a copy made on the loop's thread, which later arrivals do not change.
    return loop_->events->call([this] { return loop_->connection->incoming(); });
}

bool Ngtcp2Client::wait_incoming(std::size_t count, Timeout timeout) const {
    // Streams that ended before this call count too. The connection's end is not part of the
    // check, unlike in `wait_stream`.
    return wait([this, count] { return loop_->connection->incoming_ended() >= count; }, timeout);
}

void Ngtcp2Client::answer(std::int64_t id, std::vector<std::uint8_t> bytes, bool fin) {
    // Capturing the arguments by reference works because `call` returns only after the loop has
    // run the lambda.
    loop_->events->call([&] { loop_->connection->answer(id, std::move(bytes), fin); });
}

void Ngtcp2Client::close(bool application, std::uint64_t code, std::string reason) {
    loop_->events->call([&] { loop_->connection->close(application, code, std::move(reason)); });
}

std::optional<connection::ConnectionEnd> Ngtcp2Client::end() const {
    return loop_->events->call([this] { return loop_->connection->end(); });
}

std::expected<connection::ConnectionEnd, ClientError> Ngtcp2Client::wait_closed(Timeout timeout) const {
    // The wait's result is not needed: asking for the end afterwards also catches a close that
    // arrives just as the time runs out.
    wait([this] { return loop_->connection->end().has_value(); }, timeout);
    if (auto ended = end()) {
        return *ended;
    }
    return std::unexpected(error_of(ClientErrorKind::TimedOut, "the connection is still open"));
}

}  // namespace korvane::testbed::client
