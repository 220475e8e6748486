#include "testbed/server/server_connection.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/logging/logger.hpp"
#include "testbed/protocol/constants.hpp"
#include "testbed/tls/session_facts.hpp"

namespace korvane::testbed::server {

namespace {

constexpr const char* kLogTarget = "testbed::relay";

bool is_bidirectional(std::int64_t id) {
    return (id & 0x2) == 0;
}
bool is_client_stream(std::int64_t id) {
    return (id & 0x1) == 0;
}

MessageKind classify(const std::vector<std::uint8_t>& bytes) {
    const auto at = protocol::kStreamBatchIdentifierOffset;
    const auto& id = protocol::kStreamBatchIdentifier;
    if (bytes.size() >= at + id.size() && std::equal(id.begin(), id.end(), bytes.begin() + at)) {
        return MessageKind::StreamBatch;
    }
    return MessageKind::SingleMessage;
}

}  // namespace

std::vector<std::uint8_t> reset_token(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> id) {
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, id.data(), id.size());
    std::vector<std::uint8_t> token(NGTCP2_STATELESS_RESET_TOKENLEN);
    ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(), &cid);
    return token;
}

ServerConnection::ServerConnection(const Scenario& scenario, ConnectionRecord& record, Setup setup)
    : scenario_(scenario), record_(record), setup_(std::move(setup)) {}

std::expected<std::unique_ptr<ServerConnection>, std::string> ServerConnection::accept(
    std::span<const std::uint8_t> first, const connection::PathStorage& path, std::uint64_t now, Setup setup,
    ConnectionRecord& record) {
    ngtcp2_pkt_hd hd{};
    if (const int rc = ngtcp2_accept(&hd, first.data(), first.size()); rc != 0) {
        return std::unexpected("ngtcp2_accept: " + connection::ngtcp2_error_text(rc));
    }
    const Scenario& scenario = *setup.scenario;
    std::unique_ptr<ServerConnection> made(new ServerConnection(scenario, record, std::move(setup)));
    ServerConnection& s = *made;
    s.now_ = now;
    s.set_stream_order(scenario.stream_order);

    ngtcp2_callbacks callbacks{};
    common_callbacks(callbacks);
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    connection::to_ngtcp2(scenario.transport, params);
    params.original_dcid = hd.dcid;
    if (!s.setup_.retry_scid.empty()) {
        ngtcp2_cid_init(&params.original_dcid, s.setup_.original_dcid.data(), s.setup_.original_dcid.size());
        ngtcp2_cid_init(&params.retry_scid, s.setup_.retry_scid.data(), s.setup_.retry_scid.size());
        params.retry_scid_present = 1;
    }
    s.scid_.resize(connection::kServerIdBytes);
    connection::random_bytes(s.scid_);
    if (s.setup_.announce_reset_token) {
        const auto token = reset_token(s.setup_.reset_secret, s.scid_);
        std::memcpy(params.stateless_reset_token, token.data(), token.size());
        params.stateless_reset_token_present = 1;
    }
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, s.scid_.data(), s.scid_.size());

    if (const int rc = ngtcp2_conn_server_new(&s.conn_, &hd.scid, &scid, &path.path, hd.version, &callbacks, &settings,
                                              &params, nullptr, &s);
        rc != 0) {
        s.conn_ = nullptr;
        return std::unexpected("ngtcp2_conn_server_new: " + connection::ngtcp2_error_text(rc));
    }
    if (auto tls = s.set_up_tls(true, scenario.alpn, {}, s.setup_.credentials, s.setup_.key_log); !tls) {
        return std::unexpected(tls::message(tls.error()));
    }
    if (s.setup_.id_issued) {
        s.setup_.id_issued(s.scid_);
    }
    // A first datagram libngtcp2 refuses still leaves a connection that
    // answers with its CONNECTION_CLOSE, unless there is nothing to answer.
    if (const int rc = s.receive(first, path, now); rc == NGTCP2_ERR_DROP_CONN) {
        return std::unexpected("ngtcp2_conn_read_pkt: " + connection::ngtcp2_error_text(rc));
    }
    return made;
}

int ServerConnection::receive(std::span<const std::uint8_t> datagram, const connection::PathStorage& path,
                              std::uint64_t now) {
    now_ = now;
    ++record_.datagrams_received;
    const int rc = read(datagram, path, now);
    play_due_faults();
    return rc;
}

void ServerConnection::on_deadline(std::uint64_t now) {
    now_ = now;
    handle_expiry(now);
    play_due_faults();
}

void ServerConnection::on_written(std::size_t) {
    ++record_.datagrams_sent;
    if (silence_armed_) {
        silent_ = true;
        KLOG_DEBUG(kLogTarget, "relay went silent", platform::logging::field("connection", record_.ordinal));
    }
}

void ServerConnection::play_due_faults() {
    for (const auto& [id, code] : pending_stops_) {
        stream_state(id).stopped = true;
        if (ngtcp2_conn_shutdown_stream_read(conn_, id, code) == 0) {
            if (auto found = streams_.find(id); found != streams_.end()) {
                record_of(found->second).stop_sending_sent = code;
            }
        }
    }
    pending_stops_.clear();
    if (end() && !record_.end) {
        record_.end = end();
    }
    if (scenario_.close && !close_played_ && handshake_completed() &&
        ended_streams_ >= scenario_.close->after_streams) {
        close_played_ = true;
        KLOG_DEBUG(kLogTarget, "relay closes the connection", platform::logging::field("connection", record_.ordinal),
                   platform::logging::field("code", scenario_.close->code));
        close(scenario_.close->application, scenario_.close->code, scenario_.close->reason);
        record_.end = end();
    }
}

bool ServerConnection::stateless_reset_due() const {
    return scenario_.stateless_reset_after_streams && handshake_completed() &&
           ended_streams_ >= *scenario_.stateless_reset_after_streams;
}

std::optional<std::int64_t> ServerConnection::open_own_stream(bool bidirectional, std::vector<std::uint8_t> bytes,
                                                              bool fin) {
    auto id = open_stream(bidirectional);
    if (!id) {
        return std::nullopt;
    }
    stream_state(*id);
    connection::SendBuffer& buffer = send_buffer(*id);
    buffer.append(std::move(bytes));
    if (fin) {
        buffer.finish();
    }
    schedule(*id);
    return id;
}

bool ServerConnection::open_exchange(std::vector<std::uint8_t> request,
                                     std::function<void(std::vector<std::uint8_t>)> on_answer) {
    const auto id = open_own_stream(true, std::move(request), true);
    if (!id) {
        return false;
    }
    stream_state(*id).on_answer = std::move(on_answer);
    return true;
}

void ServerConnection::raise_stream_limit(bool bidirectional, std::uint64_t count) {
    if (bidirectional) {
        ngtcp2_conn_extend_max_streams_bidi(conn_, count);
    } else {
        ngtcp2_conn_extend_max_streams_uni(conn_, count);
    }
}

void ServerConnection::stop_sending(std::int64_t id, std::uint64_t code) {
    pending_stops_.emplace_back(id, code);
    play_due_faults();
}

void ServerConnection::reset_stream(std::int64_t id, std::uint64_t code) {
    if (ngtcp2_conn_shutdown_stream_write(conn_, id, code) == 0) {
        if (has_send_buffer(id)) {
            send_buffer(id).abandon();
        }
        record_of(stream_state(id)).reset_sent = code;
    }
}

std::vector<std::vector<std::uint8_t>> ServerConnection::active_ids() const {
    std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
    ids.resize(ngtcp2_conn_get_scid(conn_, ids.data()));
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& id : ids) {
        out.emplace_back(id.data, id.data + id.datalen);
    }
    return out;
}

ServerConnection::StreamState& ServerConnection::stream_state(std::int64_t id) {
    auto [found, made] = streams_.try_emplace(id);
    if (!made) {
        return found->second;
    }
    StreamRecord record;
    record.id = id;
    record.client_opened = is_client_stream(id);
    record.bidirectional = is_bidirectional(id);
    record.ordinal = record.client_opened ? client_streams_++ : own_streams_++;
    record.opened_ns = now_;
    if (record.client_opened && !record.bidirectional) {
        ++open_uni_;
        record.open_concurrently = open_uni_;
        record_.max_open_uni = std::max(record_.max_open_uni, open_uni_);
    }
    if (record.client_opened) {
        found->second.answers = record.ordinal;
    }
    found->second.record = record_.streams.size();
    record_.streams.push_back(std::move(record));
    const StreamRecord& added = record_.streams.back();
    if (scenario_.stop_sending && added.client_opened && added.ordinal == scenario_.stop_sending->stream_ordinal &&
        scenario_.stop_sending->after_bytes == 0) {
        pending_stops_.emplace_back(id, scenario_.stop_sending->code);
    }
    return found->second;
}

void ServerConnection::mark_ended(StreamState& state) {
    if (state.ended) {
        return;
    }
    state.ended = true;
    StreamRecord& record = record_of(state);
    record.end_order = ended_streams_;
    record.ended_ns = now_;
    if (record.client_opened) {
        ++ended_streams_;
        record_.client_streams_ended = ended_streams_;
        if (!record.bidirectional && open_uni_ > 0) {
            --open_uni_;
        }
        // Nothing more comes on a unidirectional stream of the client's once
        // it ended: its credit comes back now.
        if (!record.bidirectional) {
            credit(state);
        }
    }
}

void ServerConnection::on_handshake_completed() {
    record_.handshake_completed = true;
    record_.alpn = tls::negotiated_alpn(tls_);
    record_.server_name = tls::requested_server_name(tls_);
    if (const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_)) {
        record_.client_parameters = connection::from_ngtcp2(*params);
    }
    auto a9 = tls::export_keying_material(tls_, protocol::kChannelExporterLabel, protocol::kChannelContext169,
                                          protocol::kChannelExporterBytes);
    auto a8 = tls::export_keying_material(tls_, protocol::kChannelExporterLabel, protocol::kChannelContext168,
                                          protocol::kChannelExporterBytes);
    if (a9 && a8) {
        record_.exporters = ChannelExporters{std::move(*a9), std::move(*a8)};
    }
    if (scenario_.messages && setup_.post) {
        auto post = setup_.post;
        scenario_.messages->on_connection(record_.ordinal, tls_, [post](std::vector<std::uint8_t> message) {
            post([message = std::move(message)](ServerConnection& connection) mutable {
                connection.send_message(std::move(message));
            });
        });
    }
    if (scenario_.messages && setup_.post) {
        auto post = setup_.post;
        scenario_.messages->on_exchange(
            record_.ordinal,
            [post](std::vector<std::uint8_t> request, std::function<void(std::vector<std::uint8_t>)> on_answer) {
                post([request = std::move(request),
                      on_answer = std::move(on_answer)](ServerConnection& connection) mutable {
                    connection.open_exchange(std::move(request), std::move(on_answer));
                });
            });
    }
    if (scenario_.silence == Silence::AfterHandshake) {
        silence_armed_ = true;
    }
    KLOG_DEBUG(kLogTarget, "relay handshake completed", platform::logging::field("connection", record_.ordinal),
               platform::logging::field("alpn", record_.alpn.value_or("")));
}

void ServerConnection::on_stream_open(std::int64_t id) {
    stream_state(id);
}

void ServerConnection::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
    StreamState& state = stream_state(id);
    StreamRecord& record = record_of(state);
    // Whatever happens to the bytes, the connection's flow-control credit
    // comes back (unless the scenario holds it); a stream the relay stopped
    // gets no more of its own.
    if (scenario_.credit_read_bytes) {
        if (!state.stopped) {
            ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
        }
        ngtcp2_conn_extend_max_offset(conn_, data.size());
    }
    const std::uint64_t before = record.received_bytes;
    record.received_bytes += data.size();
    record.fin = record.fin || fin;

    if (!record.client_opened) {
        // The client's answer on a bidirectional stream of the relay's.
        record.bytes.insert(record.bytes.end(), data.begin(), data.end());
        if (fin && state.on_answer) {
            auto on_answer = std::move(state.on_answer);
            state.on_answer = nullptr;
            on_answer(record.bytes);
        }
    } else if (record.bidirectional && scenario_.bidi == BidiBehaviour::Source) {
        if (!state.request_done) {
            const std::size_t wanted = protocol::kSourceRequestBytes - state.request.size();
            const std::size_t take = std::min(wanted, data.size());
            state.request.insert(state.request.end(), data.begin(), data.begin() + take);
            if (state.request.size() == protocol::kSourceRequestBytes || fin) {
                state.request_done = true;
                std::uint64_t count = 0;
                if (state.request.size() == protocol::kSourceRequestBytes) {
                    for (const std::uint8_t byte : state.request) {
                        count = count << 8 | byte;
                    }
                }
                connection::SendBuffer& buffer = send_buffer(id);
                buffer.append_pattern(count);
                buffer.finish();
                schedule(id);
            }
        }
    } else if (record.bidirectional && scenario_.bidi == BidiBehaviour::Request) {
        if (!record.over_limit) {
            if (record.received_bytes > protocol::kMaxStreamBytes) {
                record.over_limit = true;
                state.request.clear();
                pending_stops_.emplace_back(id, scenario_.over_limit_code);
            } else {
                state.request.insert(state.request.end(), data.begin(), data.end());
            }
        }
        if (fin && !record.over_limit && !state.request_done) {
            state.request_done = true;
            record.bytes = state.request;
            if (scenario_.messages && setup_.post) {
                auto post = setup_.post;
                scenario_.messages->on_request(
                    record_.ordinal, std::move(state.request), [post, id](std::vector<std::uint8_t> answer) {
                        post([id, answer = std::move(answer)](ServerConnection& connection) mutable {
                            connection.answer_request(id, std::move(answer));
                        });
                    });
            }
        }
    } else if (record.bidirectional) {
        connection::SendBuffer& buffer = send_buffer(id);
        buffer.append(std::vector<std::uint8_t>(data.begin(), data.end()));
        if (fin) {
            buffer.finish();
        }
        schedule(id);
    } else if (scenario_.uni == UniBehaviour::Echo) {
        state.held.insert(state.held.end(), data.begin(), data.end());
        state.held_fin = state.held_fin || fin;
        echo_uni(id, state);
    } else if (!record.over_limit) {
        const std::size_t head = protocol::kStreamBatchIdentifierOffset + protocol::kStreamBatchIdentifier.size();
        const std::size_t take = std::min(head - std::min(head, state.head.size()), data.size());
        state.head.insert(state.head.end(), data.begin(), data.begin() + take);
        if (record.received_bytes > protocol::kMaxStreamBytes) {
            record.over_limit = true;
            pending_stops_.emplace_back(id, scenario_.over_limit_code);
        } else if (scenario_.keep_sink_bytes) {
            record.bytes.insert(record.bytes.end(), data.begin(), data.end());
        }
    }

    // The echo may have opened a stream of the relay's, which moves records.
    StreamRecord& ended = record_of(state);
    const auto& stop = scenario_.stop_sending;
    if (stop && ended.client_opened && ended.ordinal == stop->stream_ordinal && stop->after_bytes > 0 &&
        before < stop->after_bytes && ended.received_bytes >= stop->after_bytes) {
        pending_stops_.emplace_back(id, stop->code);
    }
    // A client's unidirectional stream ends with its FIN; a bidirectional
    // one once the relay's answer is through too (when it closes).
    if (fin && ended.client_opened && !ended.bidirectional) {
        if (!ended.over_limit && scenario_.uni == UniBehaviour::Sink) {
            ended.kind = classify(state.head);
            if (scenario_.messages && scenario_.keep_sink_bytes) {
                scenario_.messages->on_message(record_.ordinal, ended.bytes);
            }
        }
        mark_ended(state);
    }
}

void ServerConnection::echo_uni(std::int64_t id, StreamState& state) {
    if (!state.reply) {
        state.reply = open_stream(false);
        if (!state.reply) {
            if (std::find(waiting_for_credit_.begin(), waiting_for_credit_.end(), id) == waiting_for_credit_.end()) {
                waiting_for_credit_.push_back(id);
            }
            return;
        }
        StreamState& reply = stream_state(*state.reply);
        reply.answers = state.answers;
    }
    connection::SendBuffer& buffer = send_buffer(*state.reply);
    buffer.append(std::move(state.held));
    state.held.clear();
    if (state.held_fin) {
        buffer.finish();
    }
    schedule(*state.reply);
}

void ServerConnection::on_stream_credit(bool bidirectional) {
    if (bidirectional) {
        return;
    }
    auto messages = std::move(waiting_messages_);
    waiting_messages_.clear();
    for (auto& message : messages) {
        send_message(std::move(message));
    }
    auto waiting = std::move(waiting_for_credit_);
    waiting_for_credit_.clear();
    for (const std::int64_t id : waiting) {
        if (auto found = streams_.find(id); found != streams_.end()) {
            echo_uni(id, found->second);
        }
    }
}

void ServerConnection::answer_request(std::int64_t id, std::vector<std::uint8_t> answer) {
    const auto found = streams_.find(id);
    if (found == streams_.end() || found->second.ended) {
        return;
    }
    connection::SendBuffer& buffer = send_buffer(id);
    buffer.append(std::move(answer));
    buffer.finish();
    schedule(id);
}

void ServerConnection::send_message(std::vector<std::uint8_t> message) {
    if (!waiting_messages_.empty() || !open_own_stream(false, message, true)) {
        waiting_messages_.push_back(std::move(message));
    }
}

void ServerConnection::on_stream_close(std::int64_t id, std::optional<std::uint64_t>) {
    StreamState& state = stream_state(id);
    mark_ended(state);
    credit(state);
}

void ServerConnection::credit(StreamState& state) {
    const StreamRecord& record = record_of(state);
    if (state.credited || !record.client_opened || !scenario_.credit_closed_streams) {
        return;
    }
    state.credited = true;
    raise_stream_limit(record.bidirectional, 1);
}

void ServerConnection::on_stream_reset(std::int64_t id, std::uint64_t code) {
    StreamState& state = stream_state(id);
    record_of(state).reset_code = code;
    mark_ended(state);
}

void ServerConnection::before_stream_write(std::int64_t id) {
    const auto& fault = scenario_.reset_stream;
    auto found = streams_.find(id);
    if (!fault || found == streams_.end() || found->second.reset_applied || !has_send_buffer(id)) {
        return;
    }
    StreamState& state = found->second;
    if (state.answers != fault->stream_ordinal || send_buffer(id).written() < fault->after_bytes) {
        return;
    }
    state.reset_applied = true;
    KLOG_DEBUG(kLogTarget, "relay resets a stream", platform::logging::field("connection", record_.ordinal),
               platform::logging::field("stream", id), platform::logging::field("code", fault->code));
    reset_stream(id, fault->code);
}

void ServerConnection::on_datagram(std::span<const std::uint8_t> payload) {
    datagrams_in_.emplace_back(payload.begin(), payload.end());
}

void ServerConnection::on_path_validation(const ngtcp2_path& path, bool success) {
    validations_.push_back(PathValidation{success, net::SocketAddress::from(path.remote.addr, path.remote.addrlen)});
}

void ServerConnection::on_new_id(const ngtcp2_cid& id) {
    if (setup_.id_issued) {
        setup_.id_issued({id.data, id.datalen});
    }
}

void ServerConnection::on_retired_id(const ngtcp2_cid& id) {
    if (setup_.id_retired) {
        setup_.id_retired({id.data, id.datalen});
    }
}

void ServerConnection::make_id(ngtcp2_cid& id, std::uint8_t* token, std::size_t length) {
    connection::random_bytes({id.data, length});
    id.datalen = length;
    const auto derived = reset_token(setup_.reset_secret, {id.data, id.datalen});
    std::memcpy(token, derived.data(), derived.size());
}

}  // namespace korvane::testbed::server
