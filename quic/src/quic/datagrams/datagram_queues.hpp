// The connection-level queues of unreliable DATAGRAM frames: what the peer
// sent, and what frame packing drains into packets. Received payloads are
// bounded by the configured receive buffer, each charged 32 bytes on top of
// its length; the oldest make room for the newest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>

#include "quic/coding/byte_writer.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/errors/transport_error.hpp"

namespace korvane::quic {

inline constexpr std::string_view kDatagramsTarget = "vaskel_proto::connection::datagrams";

class DatagramQueues {
public:
    // Queues a received payload under `receive_limit` (none: DATAGRAM frames
    // are not accepted). True when the incoming queue was empty on arrival.
    std::expected<bool, TransportError> receive_datagram(SharedBytes payload,
                                                         std::optional<std::uint64_t> receive_limit);

    // Writes the oldest outgoing datagram as a DATAGRAM frame with a length
    // field when it fits before `max_size`; false leaves it queued.
    bool write_next_datagram(OutputBuffer& out, std::size_t max_size);

    // Drops every outgoing datagram of `max_payload` bytes or more.
    void drop_oversized_datagrams(std::size_t max_payload);

    // The engine's own entry to the outgoing queue; no application
    // operation reaches it, so in this system it stays empty.
    void queue_outgoing(SharedBytes payload);

    const std::deque<SharedBytes>& incoming() const { return incoming_; }
    const std::deque<SharedBytes>& outgoing() const { return outgoing_; }
    std::uint64_t incoming_bytes() const { return incoming_bytes_; }
    std::uint64_t outgoing_bytes() const { return outgoing_bytes_; }
    bool send_blocked() const { return send_blocked_; }
    void set_send_blocked(bool blocked) { send_blocked_ = blocked; }

private:
    std::deque<SharedBytes> incoming_;
    std::uint64_t incoming_bytes_ = 0;
    std::deque<SharedBytes> outgoing_;
    std::uint64_t outgoing_bytes_ = 0;
    bool send_blocked_ = false;
};

}  // namespace korvane::quic
