// One libngtcp2 server connection playing a scenario: echo, source, sink
// and the relay's own streams, the scripted faults, and the record of what
// it saw. The UDP relay runs many of them; the in-memory server wraps one.
// Inside the testbed only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "testbed/connection/peer_connection.hpp"
#include "testbed/server/records.hpp"
#include "testbed/server/scenario.hpp"

namespace korvane::testbed::server {

// The stateless reset token of a connection id under `secret`.
std::vector<std::uint8_t> reset_token(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> id);

class ServerConnection : public connection::PeerConnection {
public:
    struct Setup {
        const Scenario* scenario = nullptr;
        std::shared_ptr<tls::Credentials> credentials;
        std::shared_ptr<tls::KeyLog> key_log;
        // Stateless reset tokens are derived from it.
        std::vector<std::uint8_t> reset_secret;
        // The transport parameters carry the token of the handshake id.
        bool announce_reset_token = true;
        // Set when the client's first Initial was answered with a Retry.
        std::vector<std::uint8_t> original_dcid;
        std::vector<std::uint8_t> retry_scid;
        // Told of every id this end issues and retires (the relay's table).
        std::function<void(std::span<const std::uint8_t>)> id_issued;
        std::function<void(std::span<const std::uint8_t>)> id_retired;
        // Runs work on the relay's thread with this connection, if it still
        // lives (for the message handler's sender).
        std::function<void(std::function<void(ServerConnection&)>)> post;
    };

    // Accepts the connection the client's first datagram opens and reads
    // that datagram; the text says why libngtcp2 refused it. When reading it
    // failed, the connection is there to send its close (see `end`).
    static std::expected<std::unique_ptr<ServerConnection>, std::string> accept(std::span<const std::uint8_t> first,
                                                                                const connection::PathStorage& path,
                                                                                std::uint64_t now, Setup setup,
                                                                                ConnectionRecord& record);

    // Reads one datagram, then plays the scenario's due faults.
    int receive(std::span<const std::uint8_t> datagram, const connection::PathStorage& path, std::uint64_t now);
    // Runs the connection's timers, then the scenario's due faults.
    void on_deadline(std::uint64_t now);

    // The relay's own streams: opens one (none without credit) carrying
    // `bytes`, ended when `fin`.
    std::optional<std::int64_t> open_own_stream(bool bidirectional, std::vector<std::uint8_t> bytes, bool fin);
    // MAX_STREAMS: the client may open `count` more streams of the kind.
    void raise_stream_limit(bool bidirectional, std::uint64_t count);
    void stop_sending(std::int64_t id, std::uint64_t code);
    // A message of the relay's on a stream of its own, queued while the
    // client allows no stream.
    void send_message(std::vector<std::uint8_t> message);
    void reset_stream(std::int64_t id, std::uint64_t code);
    // A bidirectional stream of the relay's carrying `request`; `on_answer`
    // hears the client's side once it ended. False without stream credit.
    bool open_exchange(std::vector<std::uint8_t> request, std::function<void(std::vector<std::uint8_t>)> on_answer);
    // The answer to a request on the client's bidirectional stream `id`,
    // which it ends; nothing once the stream is gone.
    void answer_request(std::int64_t id, std::vector<std::uint8_t> answer);

    // Silence after the handshake has begun: nothing is read or sent.
    bool silent() const { return silent_; }
    // The scenario's stateless reset is due: the relay forgets the connection.
    bool stateless_reset_due() const;

    std::vector<std::uint8_t> scid() const { return scid_; }
    std::vector<std::vector<std::uint8_t>> active_ids() const;
    const std::vector<std::vector<std::uint8_t>>& received_datagrams() const { return datagrams_in_; }
    struct PathValidation {
        bool success = false;
        net::SocketAddress remote;
    };
    const std::vector<PathValidation>& path_validations() const { return validations_; }

private:
    struct StreamState {
        std::size_t record = 0;
        // The client stream (its ordinal) this stream of the relay answers.
        std::optional<std::size_t> answers;
        std::optional<std::int64_t> reply;  // uni echo: the relay's stream
        std::vector<std::uint8_t> held;     // uni echo: waiting for stream credit
        bool held_fin = false;
        std::vector<std::uint8_t> head;     // sink: the first bytes, which tell the kind
        std::vector<std::uint8_t> request;  // source, request
        bool request_done = false;
        bool ended = false;
        bool stopped = false;
        bool credited = false;
        bool reset_applied = false;
        // A relay's exchange: told of the client's answer.
        std::function<void(std::vector<std::uint8_t>)> on_answer;
    };

    ServerConnection(const Scenario& scenario, ConnectionRecord& record, Setup setup);
    StreamState& stream_state(std::int64_t id);
    StreamRecord& record_of(const StreamState& state) { return record_.streams[state.record]; }
    void mark_ended(StreamState& state);
    // MAX_STREAMS for an ended client stream, once, when the scenario says so.
    void credit(StreamState& state);
    void echo_uni(std::int64_t id, StreamState& state);
    void play_due_faults();

    void on_handshake_completed() override;
    void on_stream_open(std::int64_t id) override;
    void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
    void on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) override;
    void on_stream_reset(std::int64_t id, std::uint64_t code) override;
    void on_stream_credit(bool bidirectional) override;
    void before_stream_write(std::int64_t id) override;
    void on_datagram(std::span<const std::uint8_t> payload) override;
    void on_written(std::size_t bytes) override;
    void on_path_validation(const ngtcp2_path& path, bool success) override;
    void on_new_id(const ngtcp2_cid& id) override;
    void on_retired_id(const ngtcp2_cid& id) override;
    void make_id(ngtcp2_cid& id, std::uint8_t* token, std::size_t length) override;

    const Scenario& scenario_;
    ConnectionRecord& record_;
    Setup setup_;
    std::vector<std::uint8_t> scid_;
    std::unordered_map<std::int64_t, StreamState> streams_;
    std::vector<std::int64_t> waiting_for_credit_;
    std::vector<std::vector<std::uint8_t>> waiting_messages_;
    std::vector<std::pair<std::int64_t, std::uint64_t>> pending_stops_;
    std::size_t client_streams_ = 0;
    std::size_t own_streams_ = 0;
    std::size_t open_uni_ = 0;
    std::size_t ended_streams_ = 0;
    std::uint64_t now_ = 0;
    bool close_played_ = false;
    bool silence_armed_ = false;
    bool silent_ = false;
    std::vector<std::vector<std::uint8_t>> datagrams_in_;
    std::vector<PathValidation> validations_;
};

}  // namespace korvane::testbed::server
