/*
 * Runs the client end of a QUIC connection on ngtcp2: it opens streams, sends bytes on them and
 * gathers what comes back. A caller holds a ticket rather than a stream id, because a stream has
 * no id until it can be opened; until then its ticket waits in a queue for its direction. The
 * stream handlers map an id back to its ticket for streams opened here, and keep the server's
 * streams in the order they first appeared. What a ticket gathered stays until it is released or
 * taken.
 */
#include "testbed/client/client_connection.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include "testbed/protocol/pattern.hpp"

namespace korvane::testbed::client {

namespace {

constexpr std::size_t kClientIdBytes = 8;
// QUIC wants at least 8 bytes in a client's first destination id and allows at most 20 in version
// 1.
constexpr std::size_t kInitialDestinationBytes = 18;

// The low bit of a QUIC stream id names the side that opened it: 0 and 2 are the client's, 1 and 3
// the server's.
bool is_server_stream(std::int64_t id) {
    return (id & 0x1) != 0;
}

}  // namespace

std::expected<std::unique_ptr<ClientConnection>, ClientError> ClientConnection::create(
    const ClientOptions& options, const connection::PathStorage& path, std::uint64_t now,
    std::shared_ptr<tls::Credentials> credentials, std::shared_ptr<tls::KeyLog> key_log) {
    // The object comes first because ngtcp2 is given its address as the callbacks' user data; it
    // must stay at that address while the connection lives.
    std::unique_ptr<ClientConnection> made(new ClientConnection());
    ngtcp2_callbacks callbacks{};
    common_callbacks(callbacks);
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    // ngtcp2 counts time in nanoseconds, so a count of 5000 becomes 5,000,000,000.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options.handshake_timeout.count()) * NGTCP2_MILLISECONDS;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    connection::to_ngtcp2(options.transport, params);

    std::vector<std::uint8_t> dcid_bytes(kInitialDestinationBytes);
    std::vector<std::uint8_t> scid_bytes(kClientIdBytes);
    // The client makes up the first destination id; the server's own id takes its place during the
    // handshake.
    connection::random_bytes(dcid_bytes);
    connection::random_bytes(scid_bytes);
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    ngtcp2_cid_init(&dcid, dcid_bytes.data(), dcid_bytes.size());
    ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
    if (const int rc = ngtcp2_conn_client_new(&made->conn_, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                              &settings, &params, nullptr, made.get());
        rc != 0) {
        made->conn_ = nullptr;
        return std::unexpected(ClientError{ClientErrorKind::Setup, std::nullopt, std::nullopt,
                                           "ngtcp2_conn_client_new: " + connection::ngtcp2_error_text(rc)});
    }
    if (auto tls =
            made->set_up_tls(false, options.alpn, options.server_name, std::move(credentials), std::move(key_log));
        !tls) {
        return std::unexpected(
            ClientError{ClientErrorKind::Setup, std::nullopt, std::nullopt, tls::message(tls.error())});
    }
    return made;
}

std::uint64_t ClientConnection::start(bool bidirectional, std::vector<std::uint8_t> bytes, std::uint64_t pattern,
                                      bool check_pattern) {
    const std::uint64_t ticket = next_ticket_++;
    Outgoing& out = outgoing_[ticket];
    out.bidirectional = bidirectional;
    out.bytes = std::move(bytes);
    out.pattern = pattern;
    out.check_pattern = check_pattern;
    (bidirectional ? waiting_bidi_ : waiting_uni_).push_back(ticket);
    // The entry must be filled in and queued by now: this call may open the stream and move the
    // bytes out before the ticket is returned.
    open_waiting(bidirectional);
    return ticket;
}

// Opens streams in ticket order. When none can be had, the front ticket keeps its place until
// on_stream_credit calls again.
void ClientConnection::open_waiting(bool bidirectional) {
    auto& waiting = bidirectional ? waiting_bidi_ : waiting_uni_;
    while (!waiting.empty() && !end()) {
        const std::uint64_t ticket = waiting.front();
        auto found = outgoing_.find(ticket);
        // Releasing a ticket leaves it in the queue, so a ticket without an entry is skipped here.
        if (found == outgoing_.end()) {
            waiting.pop_front();
            continue;
        }
        const auto id = open_stream(bidirectional);
        if (!id) {
            return;
        }
        waiting.pop_front();
        Outgoing& out = found->second;
        out.id = *id;
        tickets_[*id] = ticket;
        connection::SendBuffer& buffer = send_buffer(*id);
        buffer.append(std::move(out.bytes));
        out.bytes.clear();
        buffer.append_pattern(out.pattern);
        buffer.finish();
        schedule(*id);
    }
}

// Null for a ticket that is unknown or released; do not use the pointer after release or take.
const Outgoing* ClientConnection::outgoing(std::uint64_t ticket) const {
    auto found = outgoing_.find(ticket);
    return found == outgoing_.end() ? nullptr : &found->second;
}

// Only the records go; the stream itself is not closed. Data that still arrives on it finds no
// ticket and is dropped.
void ClientConnection::release(std::uint64_t ticket) {
    auto found = outgoing_.find(ticket);
    if (found == outgoing_.end()) {
        return;
    }
    if (found->second.id) {
        tickets_.erase(*found->second.id);
    }
    outgoing_.erase(found);
}

// An unknown ticket gives a default Outgoing. Moving from the entry leaves its optional id set, so
// release can still erase the id's mapping.
Outgoing ClientConnection::take(std::uint64_t ticket) {
    Outgoing out;
    if (auto found = outgoing_.find(ticket); found != outgoing_.end()) {
        out = std::move(found->second);
    }
    release(ticket);
    return out;
}

std::size_t ClientConnection::incoming_ended() const {
    std::size_t count = 0;
    for (const auto& stream : incoming_) {
        if (stream.fin || stream.reset_code) {
            ++count;
        }
    }
    return count;
}

// Can be called repeatedly for one stream, with fin set on the last call.
void ClientConnection::answer(std::int64_t id, std::vector<std::uint8_t> bytes, bool fin) {
    connection::SendBuffer& buffer = send_buffer(id);
    buffer.append(std::move(bytes));
    if (fin) {
        buffer.finish();
    }
    schedule(id);
}

Outgoing* ClientConnection::by_id(std::int64_t id) {
    auto ticket = tickets_.find(id);
    if (ticket == tickets_.end()) {
        return nullptr;
    }
    auto found = outgoing_.find(ticket->second);
    return found == outgoing_.end() ? nullptr : &found->second;
}

IncomingStream* ClientConnection::incoming_of(std::int64_t id) {
    if (!is_server_stream(id)) {
        return nullptr;
    }
    // The current size is the index a new stream will get; for a known id nothing is inserted and
    // the old index stands.
    auto [found, made] = incoming_index_.try_emplace(id, incoming_.size());
    if (made) {
        IncomingStream stream;
        stream.id = id;
        // Bit 0x2 marks one-way streams: id 5 is bidirectional, id 7 is not.
        stream.bidirectional = (id & 0x2) == 0;
        incoming_.push_back(std::move(stream));
    }
    return &incoming_[found->second];
}

void ClientConnection::on_stream_open(std::int64_t id) {
    incoming_of(id);
}

void ClientConnection::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
    // Credit goes back for the stream and the connection before any lookup, so dropped data counts
    // too; without it the server would run out of window and stall.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    if (Outgoing* out = by_id(id)) {
        if (out->check_pattern) {
            // The count is still the offset of this chunk, so it is raised only afterwards: after
            // 1000 bytes, the next chunk is checked from offset 1000. One mismatch keeps
            // pattern_ok false.
            out->pattern_ok = out->pattern_ok && protocol::matches_pattern(out->received_count, data);
        } else {
            out->received.insert(out->received.end(), data.begin(), data.end());
        }
        out->received_count += data.size();
        out->received_fin = out->received_fin || fin;
    } else if (IncomingStream* stream = incoming_of(id)) {
        stream->bytes.insert(stream->bytes.end(), data.begin(), data.end());
        // Only the first fin takes a number; a reset stream gets none.
        if (fin && !stream->fin) stream->end_order = incoming_ends_++;
        stream->fin = stream->fin || fin;
    }
}

void ClientConnection::on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) {
    if (Outgoing* out = by_id(id)) {
        out->closed = true;
        out->close_code = code;
    }
}

void ClientConnection::on_stream_reset(std::int64_t id, std::uint64_t code) {
    if (Outgoing* out = by_id(id)) {
        out->reset_code = code;
    } else if (IncomingStream* stream = incoming_of(id)) {
        stream->reset_code = code;
    }
}

// New credit in one direction retries that direction's queue only.
void ClientConnection::on_stream_credit(bool bidirectional) {
    open_waiting(bidirectional);
}

}  // namespace korvane::testbed::client
