/*
 * Runs a QUIC server for tests on one UDP socket and one event loop thread. Each datagram is
 * routed by its destination connection ID to a live connection, or else leads to a new connection,
 * a refusal, a stateless reset or a count of ignored datagrams. After each round the live
 * connections are flushed, finished ones are forgotten and the timer is set for the earliest
 * deadline. Loop's state is used on that thread, so tests reach it through events->call and
 * receive copies. Records stay after their connections are gone.
 */
#include "testbed/relay/test_relay.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/epoll.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "platform/logging/logger.hpp"
#include "testbed/connection/datagram_writer.hpp"
#include "testbed/net/clock.hpp"
#include "testbed/net/event_loop.hpp"
#include "testbed/net/send_queue.hpp"
#include "testbed/net/udp_socket.hpp"
#include "testbed/server/server_connection.hpp"
#include "testbed/tls/session_facts.hpp"

namespace korvane::testbed::relay {

namespace {

constexpr const char* kLogTarget = "testbed::relay";
// Receive calls per readable event before the relay sends again, so that a
// flood of datagrams does not starve its own answers.
constexpr int kReceiveRoundsPerEvent = 8;
// How long the relay goes on handling what it read before it runs the work
// posted meanwhile (the messages it forwards among it) and sends: where each
// datagram costs it real work (a routed block's signatures), a whole read's
// worth would hold its forwards back for milliseconds while the next hop
// waits.
constexpr std::uint64_t kSendAtLeastEveryNs = 250'000;
constexpr std::size_t kResetSecretBytes = 32;
// The smallest stateless reset: a first byte, 4 random bytes and the token.
constexpr std::size_t kMinResetBytes = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr std::size_t kMaxResetBytes = 64;

// Connection IDs are raw bytes that may contain zeros, so the length is passed along and the
// string serves only as a map key.
std::string key_of(std::span<const std::uint8_t> id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// For ends the relay decides on itself: a reset it sent, a failed accept or a refused handshake.
// Other ends are copied from the connection in after_round.
connection::ConnectionEnd ended_by(connection::EndKind kind, bool application, std::uint64_t code, std::string reason,
                                   std::string detail) {
    connection::ConnectionEnd end;
    end.kind = kind;
    end.application = application;
    end.code = code;
    end.reason = std::move(reason);
    end.detail = std::move(detail);
    return end;
}

}  // namespace

// The relay's state. An ordinal is an index into records, and live holds the ordinals whose
// connection still exists. Several entries of routes may lead to the same ordinal, because a
// connection has several IDs.
struct TestRelay::Loop {
    struct Live {
        // Null from the moment accept makes the entry until the connection has been set up.
        std::unique_ptr<server::ServerConnection> connection;
        // The IDs that were ever routed here, including retired ones, so that forget can clear the
        // routes that remain.
        std::vector<std::string> ids;
    };

    // Keeps references into the relay, so the relay must stay where it is for as long as the loop
    // exists.
    explicit Loop(TestRelay& relay) : owner(relay), scenario(relay.options_.scenario) {}

    TestRelay& owner;
    const server::Scenario& scenario;
    std::shared_ptr<tls::Credentials> credentials;
    std::shared_ptr<tls::KeyLog> key_log;
    std::vector<std::uint8_t> reset_secret;
    std::optional<net::UdpSocket> socket;
    std::optional<net::SendQueue> queue;
    connection::DatagramWriter writer;
    // One record for each connection accepted, failed in accepting or refused. None is removed,
    // which keeps ordinals valid.
    Records records;
    std::map<std::size_t, Live> live;
    std::unordered_map<std::string, std::size_t> routes;
    // The destination IDs of refused first packets, so that a client's repeated attempts make one
    // record.
    std::set<std::string> refused;
    std::uint64_t ignored = 0;
    // When the relay last sent what its connections had.
    std::uint64_t sent_at = 0;
    // Last: its thread stops before anything above goes.
    std::unique_ptr<net::EventLoop> events;

    std::expected<net::SocketAddress, net::NetError> open(const net::SocketAddress& bind);
    void on_socket(std::uint32_t ready);
    void handle(const net::ReceivedDatagram& datagram, std::uint64_t now);
    void accept(const net::ReceivedDatagram& datagram, const ngtcp2_version_cid& ids, std::uint64_t now);
    void refuse(const net::ReceivedDatagram& datagram, const ngtcp2_version_cid& ids);
    void send_reset(const net::ReceivedDatagram& datagram, std::span<const std::uint8_t> id);
    void forget(std::size_t ordinal);
    void on_timer();
    void after_round();
    // Runs the posted work (the messages forwarded to a connection among
    // it) and sends what every connection has to send now, as far as the
    // socket takes it.
    void send_pending(std::uint64_t now);
    connection::PathStorage path_to(const net::SocketAddress& remote) const {
        return connection::PathStorage(socket->local_address(), remote);
    }
};

// Runs on the event loop's thread. The queue is built on the socket, so the socket has to be in
// place first.
std::expected<net::SocketAddress, net::NetError> TestRelay::Loop::open(const net::SocketAddress& bind) {
    auto bound = net::UdpSocket::bind(bind);
    if (!bound) {
        return std::unexpected(bound.error());
    }
    socket.emplace(std::move(*bound));
    queue.emplace(*socket);
    events->watch(socket->fd(), [this](std::uint32_t ready) { on_socket(ready); });
    events->on_timer([this] { on_timer(); });
    events->after_each_round([this] { after_round(); });
    return socket->local_address();
}

void TestRelay::Loop::on_socket(std::uint32_t ready) {
    // Interest in writability ends once the queue could resume; after_round asks for it again
    // whenever the queue is blocked.
    if ((ready & EPOLLOUT) != 0 && queue->resume()) {
        events->want_writable(socket->fd(), false);
    }
    if ((ready & EPOLLIN) != 0) {
        // Starts the interval at this read. Otherwise the idle time before it would count, and the
        // first datagram would trigger a send at once.
        sent_at = net::monotonic_ns();
        net::read_batches(*socket, kReceiveRoundsPerEvent,
                          [this](const net::ReceivedDatagram& datagram, std::uint64_t now) {
                              handle(datagram, now);
                              const std::uint64_t after = net::monotonic_ns();
                              // If each datagram takes 100 microseconds, the third one brings the
                              // interval to 300 and triggers a send, after which the count starts
                              // again.
                              if (after - sent_at >= kSendAtLeastEveryNs) send_pending(after);
                          });
    }
}

// Decides what a datagram is for, in a fixed order: a known connection ID first, then a short
// header without a route, and last a possible new connection.
void TestRelay::Loop::handle(const net::ReceivedDatagram& datagram, std::uint64_t now) {
    ngtcp2_version_cid ids{};
    // A short header does not carry the length of its connection ID, so the relay's own ID length
    // is passed in. Any nonzero result is ignored, including the one that calls for version
    // negotiation.
    if (datagram.bytes.empty() || ngtcp2_pkt_decode_version_cid(&ids, datagram.bytes.data(), datagram.bytes.size(),
                                                                connection::kServerIdBytes) != 0) {
        ++ignored;
        return;
    }
    // The top bit of the first byte is set in long headers, which are used during the handshake,
    // and clear in short ones.
    const bool short_header = (datagram.bytes[0] & 0x80) == 0;
    const std::span<const std::uint8_t> dcid{ids.dcid, ids.dcidlen};
    if (auto route = routes.find(key_of(dcid)); route != routes.end()) {
        const std::size_t ordinal = route->second;
        server::ServerConnection& connection = *live.at(ordinal).connection;
        // A silent connection keeps its routes, so its packets end here and are not taken for a
        // new client.
        if (connection.silent()) {
            ++ignored;
            return;
        }
        // Only a short-header packet sets off the reset; until one comes, long-header packets
        // still go to the connection.
        if (short_header && connection.stateless_reset_due()) {
            KLOG_DEBUG(kLogTarget, "relay forgets a connection and answers with a stateless reset",
                       platform::logging::field("connection", ordinal));
            send_reset(datagram, dcid);
            server::ConnectionRecord& record = records[ordinal];
            record.stateless_reset_sent = true;
            record.end = ended_by(connection::EndKind::StatelessReset, false, 0, {}, "sent by the relay");
            // Destroys the connection and erases the route, so neither `connection` nor `route`
            // may be used after this. The record is filled in first, so it is complete when
            // on_closed is called.
            forget(ordinal);
            return;
        }
        connection.receive(datagram.bytes, path_to(datagram.from), now);
        return;
    }
    if (short_header) {
        // A connection the relay forgot, or never knew.
        if (scenario.stateless_reset_after_streams && dcid.size() == connection::kServerIdBytes) {
            send_reset(datagram, dcid);
        } else {
            ++ignored;
        }
        return;
    }
    ngtcp2_pkt_hd header{};
    // ngtcp2_accept returns 0 only for a packet that can open a connection. Under FromFirstInitial
    // even such a packet leaves no connection and no record, only the count.
    if (ngtcp2_accept(&header, datagram.bytes.data(), datagram.bytes.size()) != 0 ||
        scenario.silence == server::Silence::FromFirstInitial) {
        ++ignored;
        return;
    }
    if (scenario.refuse_handshake) {
        refuse(datagram, ids);
        return;
    }
    accept(datagram, ids, now);
}

// Gives a new client the next ordinal, a record, a live entry and a route, and then builds its
// connection. The entry and route come first, so that the callbacks and the cleanup after a
// failure find them.
void TestRelay::Loop::accept(const net::ReceivedDatagram& datagram, const ngtcp2_version_cid& ids, std::uint64_t now) {
    const std::size_t ordinal = records.size();
    server::ConnectionRecord& record = records.emplace_back();
    record.ordinal = ordinal;
    record.client = datagram.from;
    Live& entry = live[ordinal];
    // The ID the client chose for its first packet. Routing it sends repeated first packets to
    // this connection, where they would otherwise each open a new one.
    const std::string original = key_of({ids.dcid, ids.dcidlen});
    routes[original] = ordinal;
    entry.ids.push_back(original);

    server::ServerConnection::Setup setup;
    setup.scenario = &scenario;
    setup.credentials = credentials;
    setup.key_log = key_log;
    setup.reset_secret = reset_secret;
    // Called for each ID the connection gives out; without the route, packets that carry the new
    // ID would count as unknown.
    setup.id_issued = [this, ordinal](std::span<const std::uint8_t> id) {
        const std::string key = key_of(id);
        routes[key] = ordinal;
        live[ordinal].ids.push_back(key);
    };
    // The work runs later, so it looks the connection up again by ordinal and is dropped if the
    // connection has been forgotten meanwhile.
    setup.post = [this, ordinal](std::function<void(server::ServerConnection&)> work) {
        events->post([this, ordinal, work = std::move(work)] {
            if (auto found = live.find(ordinal); found != live.end() && found->second.connection) {
                work(*found->second.connection);
                // Asks for another round, so that after_round sends what the work has queued.
                events->run_again();
            }
        });
    };
    setup.id_retired = [this, ordinal](std::span<const std::uint8_t> id) {
        // Erases the route only if it still leads to this connection. The ID stays in the entry's
        // list, and forget passes over it.
        if (auto found = routes.find(key_of(id)); found != routes.end() && found->second == ordinal) {
            routes.erase(found);
        }
    };
    auto accepted =
        server::ServerConnection::accept(datagram.bytes, path_to(datagram.from), now, std::move(setup), record);
    // The record stays and gets an end, so a test waiting for this handshake stops waiting; forget
    // removes the entry and its routes.
    if (!accepted) {
        record.end = ended_by(connection::EndKind::Failed, false, 0, {}, accepted.error());
        forget(ordinal);
        return;
    }
    live[ordinal].connection = std::move(*accepted);
    KLOG_DEBUG(kLogTarget, "relay accepted a connection", platform::logging::field("connection", ordinal),
               platform::logging::field("client", datagram.from.to_string()));
}

// Answers a first packet with a connection close and keeps no connection. Each repeat is answered
// again, but only the first makes a record: three packets with the same ID give three closes and
// one record.
void TestRelay::Loop::refuse(const net::ReceivedDatagram& datagram, const ngtcp2_version_cid& ids) {
    const auto& refusal = *scenario.refuse_handshake;
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    // The IDs change places, because the client's source ID is the destination of the answer.
    ngtcp2_cid_init(&dcid, ids.scid, ids.scidlen);
    ngtcp2_cid_init(&scid, ids.dcid, ids.dcidlen);
    std::vector<std::uint8_t> out(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
        out.data(), out.size(), ids.version, &dcid, &scid, refusal.code,
        reinterpret_cast<const std::uint8_t*>(refusal.reason.data()), refusal.reason.size());
    if (n > 0) {
        queue->send(datagram.from, {out.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
    }
    // insert reports whether the ID is new. The record has no entry in live, so asking this
    // ordinal for an action gives NoSuchConnection.
    if (refused.insert(key_of({ids.dcid, ids.dcidlen})).second) {
        server::ConnectionRecord& record = records.emplace_back();
        record.ordinal = records.size() - 1;
        record.client = datagram.from;
        record.refused = true;
        record.end = ended_by(connection::EndKind::LocalClosed, false, refusal.code, refusal.reason, {});
    }
}

void TestRelay::Loop::send_reset(const net::ReceivedDatagram& datagram, std::span<const std::uint8_t> id) {
    // Smaller than what it answers, so that two ends cannot loop.
    if (datagram.bytes.size() <= kMinResetBytes) {
        ++ignored;
        return;
    }
    // One byte less than the datagram it answers, up to the maximum: 40 bytes get a reset of 39,
    // and 1200 bytes get one of 64.
    const std::size_t size = std::min(datagram.bytes.size() - 1, kMaxResetBytes);
    const auto token = server::reset_token(reset_secret, id);
    // What the 16-byte token leaves over is random, so a reset of 64 bytes has 48 random ones.
    std::vector<std::uint8_t> random(size - NGTCP2_STATELESS_RESET_TOKENLEN);
    connection::random_bytes(random);
    std::vector<std::uint8_t> out(size);
    const ngtcp2_ssize n =
        ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), random.data(), random.size());
    if (n > 0) {
        queue->send(datagram.from, {out.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
    }
}

// Removes a connection and the routes that still lead to it. An ordinal that is not live is left
// alone, so on_closed is called once for each entry removed.
void TestRelay::Loop::forget(std::size_t ordinal) {
    auto found = live.find(ordinal);
    if (found == live.end()) {
        return;
    }
    // Has to come before the erase, which destroys the list of IDs.
    for (const auto& id : found->second.ids) {
        if (auto route = routes.find(id); route != routes.end() && route->second == ordinal) {
            routes.erase(route);
        }
    }
    live.erase(found);
    if (scenario.messages) {
        scenario.messages->on_closed(ordinal);
    }
}

// Only tells connections that their deadline has passed. Sending and forgetting are left to
// after_round, so live does not lose entries during this loop.
void TestRelay::Loop::on_timer() {
    const std::uint64_t now = net::monotonic_ns();
    for (auto& [ordinal, entry] : live) {
        server::ServerConnection& connection = *entry.connection;
        if (connection.silent()) {
            continue;
        }
        if (const auto at = connection.expiry(); at && *at <= now) {
            connection.on_deadline(now);
        }
    }
}

// A shorter form of after_round for use in the middle of a read: it neither forgets connections
// nor touches the timer.
void TestRelay::Loop::send_pending(std::uint64_t now) {
    sent_at = now;
    // Run before the flushes, so that messages forwarded by the posted work leave in this same
    // pass.
    events->run_posted();
    for (auto& [ordinal, entry] : live) {
        // What the remaining connections have to send waits for a later pass, once the socket
        // takes data again.
        if (queue->blocked()) return;
        if (!entry.connection->silent()) (void)writer.flush(*entry.connection, *queue, now);
    }
}

// Sends for each live connection, copies ends into the records, drops finished connections and
// sets the timer. Silent connections are passed over entirely, so they send nothing, set no
// deadline and stay in live.
void TestRelay::Loop::after_round() {
    const std::uint64_t now = net::monotonic_ns();
    std::optional<std::uint64_t> next;
    // Collected first and forgotten after the loop, since erasing an entry inside it would
    // invalidate the iterator.
    std::vector<std::size_t> gone;
    for (auto& [ordinal, entry] : live) {
        server::ServerConnection& connection = *entry.connection;
        if (connection.silent()) {
            continue;
        }
        // A true result from flush asks for another round, so one connection does not hold up the
        // others until it has sent everything.
        if (!queue->blocked() && writer.flush(connection, *queue, now)) {
            events->run_again();
        }
        // Copied before the connection can be forgotten, so the record still tells how it ended.
        if (connection.end()) {
            records[ordinal].end = connection.end();
        }
        if (connection.gone()) {
            gone.push_back(ordinal);
            continue;
        }
        if (const auto at = connection.expiry()) {
            next = next ? std::min(*next, *at) : *at;
        }
    }
    for (const std::size_t ordinal : gone) {
        forget(ordinal);
    }
    if (queue->blocked()) {
        events->want_writable(socket->fd(), true);
    }
    events->arm_timer(next);
    // Comes last, so that waiting tests see the records as this round left them.
    owner.rounds_.round_completed();
}

TestRelay::TestRelay(RelayOptions options) : options_(std::move(options)) {}

// The loop's callbacks use rounds_ and the options, so the loop is stopped before any member is
// destroyed. There are no events if start failed early.
TestRelay::~TestRelay() {
    if (loop_ && loop_->events) {
        loop_->events->stop();
    }
}

// Prepares credentials, key log and reset secret before opening the socket, because a client's
// packet may arrive as soon as it is bound. On each failure the half-built relay is destroyed and
// a Setup error carries the cause.
std::expected<std::unique_ptr<TestRelay>, RelayError> TestRelay::start(RelayOptions options) {
    std::unique_ptr<TestRelay> relay(new TestRelay(std::move(options)));
    relay->loop_ = std::make_unique<Loop>(*relay);
    Loop& loop = *relay->loop_;
    auto credentials = tls::Credentials::self_signed(relay->options_.scenario.certificate);
    if (!credentials) {
        return std::unexpected(RelayError{RelayErrorKind::Setup, tls::message(credentials.error())});
    }
    loop.credentials = std::move(*credentials);
    if (const auto& path = relay->options_.scenario.key_log_path) {
        auto log = tls::KeyLog::open(*path);
        if (!log) {
            return std::unexpected(RelayError{RelayErrorKind::Setup, tls::message(log.error())});
        }
        loop.key_log = std::move(*log);
    }
    // Random for each relay, so another relay's reset tokens do not fit this one's connections.
    loop.reset_secret.resize(kResetSecretBytes);
    connection::random_bytes(loop.reset_secret);
    auto events = net::EventLoop::start("tb-relay", relay->options_.network_namespace);
    if (!events) {
        return std::unexpected(RelayError{RelayErrorKind::Setup, net::message(events.error())});
    }
    loop.events = std::move(*events);
    // The socket is opened on the loop's thread, the one started with the network namespace.
    // `loop` and `relay` can be captured by reference because call waits for the result.
    auto bound = loop.events->call([&loop, &relay] { return loop.open(relay->options_.bind); });
    if (!bound) {
        return std::unexpected(RelayError{RelayErrorKind::Setup, net::message(bound.error())});
    }
    relay->address_ = *bound;
    return relay;
}

std::vector<server::ConnectionRecord> TestRelay::connections() const {
    // A snapshot made on the loop's thread; later changes to the records do not show in it.
    return loop_->events->call(
        [this] { return std::vector<server::ConnectionRecord>(loop_->records.begin(), loop_->records.end()); });
}

std::optional<server::ConnectionRecord> TestRelay::connection(std::size_t ordinal) const {
    return loop_->events->call([this, ordinal]() -> std::optional<server::ConnectionRecord> {
        // An ordinal no client has reached yet gives no record.
        if (ordinal >= loop_->records.size()) {
            return std::nullopt;
        }
        return loop_->records[ordinal];
    });
}

std::uint64_t TestRelay::ignored_datagrams() const {
    return loop_->events->call([this] { return loop_->ignored; });
}

// The timeout becomes one fixed point in time, so repeated checks do not extend it. after_round
// reports each finished round to rounds_, which this wait uses.
bool TestRelay::wait_until(const std::function<bool(const Records&)>& ready, std::chrono::milliseconds timeout) const {
    const std::function<bool()> condition = [this, &ready] { return ready(loop_->records); };
    return rounds_.wait_until(*loop_->events, condition, std::chrono::steady_clock::now() + timeout);
}

// Waits until the handshake has completed or the connection has ended, so a failed handshake
// returns without using up the timeout. The caller still has to look at handshake_completed to
// tell the two apart; nothing is returned on a timeout.
std::optional<server::ConnectionRecord> TestRelay::wait_handshake(std::size_t ordinal,
                                                                  std::chrono::milliseconds timeout) const {
    const bool settled = wait_until(
        [ordinal](const Records& records) {
            // The size check comes first, because the client may not have reached the relay yet.
            return ordinal < records.size() && (records[ordinal].handshake_completed || records[ordinal].end);
        },
        timeout);
    // The record is read in a second call, so it may already be newer than the state that ended
    // the wait.
    return settled ? connection(ordinal) : std::nullopt;
}

// Runs an action on a live connection on the loop's thread, where nothing else can change or
// destroy it meanwhile. An ordinal that was refused, forgotten or never used gives
// NoSuchConnection with the number as detail, even if it has a record.
template <class T, class F>
std::expected<T, RelayError> TestRelay::with_connection(std::size_t ordinal, F&& action) {
    return loop_->events->call([this, ordinal, &action]() -> std::expected<T, RelayError> {
        auto found = loop_->live.find(ordinal);
        if (found == loop_->live.end() || !found->second.connection) {
            return std::unexpected(RelayError{RelayErrorKind::NoSuchConnection, std::to_string(ordinal)});
        }
        return action(*found->second.connection);
    });
}

// Both ends of a TLS connection derive the same bytes from the same label, context and size, so a
// test can compare the client's value with this one. A failed export comes back as Refused with
// the TLS message.
std::expected<std::vector<std::uint8_t>, RelayError> TestRelay::export_keying_material(
    std::size_t connection, std::string_view label, std::span<const std::uint8_t> context, std::size_t size) {
    return with_connection<std::vector<std::uint8_t>>(
        connection, [&](server::ServerConnection& live) -> std::expected<std::vector<std::uint8_t>, RelayError> {
            auto exported = tls::export_keying_material(live.session(), label, context, size);
            if (!exported) {
                return std::unexpected(RelayError{RelayErrorKind::Refused, tls::message(exported.error())});
            }
            return std::move(*exported);
        });
}

std::expected<std::int64_t, RelayError> TestRelay::open_stream(std::size_t connection, bool bidirectional,
                                                               std::vector<std::uint8_t> bytes, bool fin) {
    return with_connection<std::int64_t>(
        connection, [&](server::ServerConnection& live) -> std::expected<std::int64_t, RelayError> {
            auto id = live.open_own_stream(bidirectional, std::move(bytes), fin);
            // No ID means no stream was opened; this is reported as missing credit, without a
            // detail.
            if (!id) {
                return std::unexpected(RelayError{RelayErrorKind::NoStreamCredit, {}});
            }
            return *id;
        });
}

// Success here, as in the stream and close actions below, says only that the connection was live
// when the action ran. What comes of it shows later, on the client's side or in the record.
std::expected<void, RelayError> TestRelay::raise_stream_limit(std::size_t connection, bool bidirectional,
                                                              std::uint64_t count) {
    return with_connection<void>(connection, [&](server::ServerConnection& live) -> std::expected<void, RelayError> {
        live.raise_stream_limit(bidirectional, count);
        return {};
    });
}

// Asks the client to stop sending on the stream, with the code as the reason; the relay's own
// sending direction is the business of reset_stream.
std::expected<void, RelayError> TestRelay::stop_sending(std::size_t connection, std::int64_t stream,
                                                        std::uint64_t code) {
    return with_connection<void>(connection, [&](server::ServerConnection& live) -> std::expected<void, RelayError> {
        live.stop_sending(stream, code);
        return {};
    });
}

// Ends the relay's sending on the stream abruptly, so data not yet delivered may never reach the
// client.
std::expected<void, RelayError> TestRelay::reset_stream(std::size_t connection, std::int64_t stream,
                                                        std::uint64_t code) {
    return with_connection<void>(connection, [&](server::ServerConnection& live) -> std::expected<void, RelayError> {
        live.reset_stream(stream, code);
        return {};
    });
}

// `application` chooses between an application close and a transport close, which have separate
// code spaces. The record gets its end in after_round once the connection reports one, so a test
// should wait for it and not read it straight away.
std::expected<void, RelayError> TestRelay::close(std::size_t connection, bool application, std::uint64_t code,
                                                 std::string reason) {
    return with_connection<void>(connection, [&](server::ServerConnection& live) -> std::expected<void, RelayError> {
        live.close(application, code, std::move(reason));
        return {};
    });
}

}  // namespace korvane::testbed::relay
