// What the test relay saw of each connection and stream: the client's
// server name and transport parameters, the negotiated ALPN, the channel
// exporters computed on the relay's side, every stream with its bytes, kind,
// end and order, and how the connection ended. Tests read copies of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testbed/connection/connection_end.hpp"
#include "testbed/connection/transport_parameters.hpp"
#include "testbed/net/address.hpp"

namespace korvane::testbed::server {

// What a finished unidirectional stream of the client carried: a stream
// batch ("RLSB" at bytes 4 to 7) or a single message.
enum class MessageKind : std::uint8_t { StreamBatch, SingleMessage };

struct StreamRecord {
    std::int64_t id = -1;
    bool client_opened = true;
    bool bidirectional = false;
    // In the order the relay first saw the client's streams (or opened its
    // own), from 0.
    std::size_t ordinal = 0;
    // Client unidirectional streams unfinished when this one began, itself
    // included.
    std::size_t open_concurrently = 0;
    std::uint64_t received_bytes = 0;
    // What arrived (up to the stream limit, when the scenario keeps bytes).
    std::vector<std::uint8_t> bytes;
    // Set for a client unidirectional stream that ended with its FIN.
    std::optional<MessageKind> kind;
    bool fin = false;
    bool over_limit = false;
    // The client's RESET_STREAM code.
    std::optional<std::uint64_t> reset_code;
    // The STOP_SENDING code the relay sent, and the RESET_STREAM code of the
    // relay's own sending side.
    std::optional<std::uint64_t> stop_sending_sent;
    std::optional<std::uint64_t> reset_sent;
    // Position among the connection's streams in the order they ended (FIN
    // or reset), from 0.
    std::optional<std::size_t> end_order;
    std::uint64_t opened_ns = 0;
    std::uint64_t ended_ns = 0;
};

// The relay's channel exporters of a connection, for both session versions.
struct ChannelExporters {
    std::vector<std::uint8_t> version_169;
    std::vector<std::uint8_t> version_168;
};

struct ConnectionRecord {
    std::size_t ordinal = 0;
    net::SocketAddress client;
    bool handshake_completed = false;
    std::optional<std::string> alpn;
    std::optional<std::string> server_name;
    std::optional<connection::TransportParameters> client_parameters;
    std::optional<ChannelExporters> exporters;
    std::vector<StreamRecord> streams;
    std::size_t max_open_uni = 0;
    std::size_t client_streams_ended = 0;
    std::optional<connection::ConnectionEnd> end;
    bool refused = false;
    bool stateless_reset_sent = false;
    std::uint64_t datagrams_received = 0;
    std::uint64_t datagrams_sent = 0;

    const StreamRecord* stream(std::int64_t id) const {
        for (const auto& record : streams) {
            if (record.id == id) {
                return &record;
            }
        }
        return nullptr;
    }
};

}  // namespace korvane::testbed::server
