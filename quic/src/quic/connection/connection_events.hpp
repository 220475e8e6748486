// What passes between a connection, its endpoint and the application layer:
// inputs the endpoint routes to one connection, updates a connection hands
// back to the endpoint, and events the application layer waits for.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quic/cid/remote_id_queue.hpp"
#include "quic/errors/connection_error.hpp"
#include "quic/packet/connection_id.hpp"
#include "quic/packet/packet_header.hpp"
#include "quic/protocol/ecn_codepoint.hpp"
#include "quic/streams/stream_table.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

// The endpoint issued local ids for this connection.
struct NewLocalIds {
    std::vector<IssuedId> ids;
    Instant now;
};

// A datagram the endpoint routed here: its first packet, partly decoded, and
// the bytes coalesced behind it.
struct IncomingDatagram {
    Instant now;
    asio::ip::udp::endpoint remote;
    std::optional<EcnCodepoint> ecn;
    PartiallyDecodedPacket first;
    std::optional<PacketBytes> rest;
};
using ConnectionInput = std::variant<NewLocalIds, IncomingDatagram>;

struct ConnectionDrained {};
struct StatelessResetTokenChanged {
    asio::ip::udp::endpoint remote;
    ResetToken token;
};
struct MoreLocalIdsNeeded {
    Instant now;
    std::uint64_t count = 0;
};
struct LocalIdRetired {
    Instant now;
    std::uint64_t sequence = 0;
    bool replacement_wanted = false;
};

using EndpointUpdate = std::variant<ConnectionDrained, StatelessResetTokenChanged, MoreLocalIdsNeeded, LocalIdRetired>;

inline bool is_connection_drained(const EndpointUpdate& update) {
    return std::holds_alternative<ConnectionDrained>(update);
}

struct HandshakeDataAvailable {};
struct HandshakeComplete {};
struct ConnectionTerminated {
    QuicConnectionError error;
};
struct StreamActivity {
    streams::StreamNotice notice;
};
struct DatagramArrived {};
struct DatagramSpaceFreed {};

using ApplicationEvent = std::variant<HandshakeDataAvailable, HandshakeComplete, ConnectionTerminated, StreamActivity,
                                      DatagramArrived, DatagramSpaceFreed>;

}  // namespace korvane::quic
