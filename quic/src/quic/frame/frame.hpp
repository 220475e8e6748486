// The QUIC frames the engine knows (the transport's own set plus DATAGRAM,
// ACK_FREQUENCY and IMMEDIATE_ACK) as decoded records. Byte fields are views
// into the received packet, never copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quic/coding/byte_cursor.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/coding/varint.hpp"
#include "quic/errors/close_reason.hpp"
#include "quic/frame/stream_id.hpp"
#include "quic/packet/connection_id.hpp"
#include "quic/protocol/frame_type.hpp"

namespace korvane::quic {

struct EcnCounts {
    std::uint64_t ect0 = 0;
    std::uint64_t ect1 = 0;
    std::uint64_t ce = 0;

    friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};

// An inclusive packet-number range [low, high] of an ACK frame.
struct AckRange {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    friend bool operator==(const AckRange&, const AckRange&) = default;
};

// Walks the ranges of an ACK frame from the highest down. The decoder
// checked the ranges, so the walk cannot go below packet number 0.
class AckRangeIter {
public:
    AckRangeIter(std::uint64_t largest, SharedBytes ranges);
    std::optional<AckRange> next();

private:
    ByteCursor cursor_;
    std::uint64_t largest_;
    std::optional<std::uint64_t> low_;  // low end of the last range yielded
};

struct Padding {
    friend bool operator==(const Padding&, const Padding&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Ack {
    std::uint64_t largest = 0;
    std::uint64_t delay = 0;  // as encoded, before the exponent
    std::optional<EcnCounts> ecn;
    SharedBytes ranges;  // first range, then (gap, length) pairs, undecoded

    AckRangeIter iter() const { return AckRangeIter(largest, ranges); }
    friend bool operator==(const Ack&, const Ack&) = default;
};
struct ResetStream {
    StreamId id;
    VarInt error_code;
    VarInt final_offset;
    friend bool operator==(const ResetStream&, const ResetStream&) = default;
};
struct StopSending {
    StreamId id;
    VarInt error_code;
    friend bool operator==(const StopSending&, const StopSending&) = default;
};
struct Crypto {
    std::uint64_t offset = 0;
    SharedBytes data;
    friend bool operator==(const Crypto&, const Crypto&) = default;
};
struct NewToken {
    SharedBytes token;
    friend bool operator==(const NewToken&, const NewToken&) = default;
};
struct Stream {
    StreamId id;
    std::uint64_t offset = 0;
    bool fin = false;
    SharedBytes data;
    friend bool operator==(const Stream&, const Stream&) = default;
};
struct MaxData {
    VarInt value;
    friend bool operator==(const MaxData&, const MaxData&) = default;
};
struct MaxStreamData {
    StreamId id;
    std::uint64_t offset = 0;
    friend bool operator==(const MaxStreamData&, const MaxStreamData&) = default;
};
struct MaxStreams {
    Dir dir = Dir::Bi;
    std::uint64_t count = 0;
    friend bool operator==(const MaxStreams&, const MaxStreams&) = default;
};
struct DataBlocked {
    std::uint64_t offset = 0;
    friend bool operator==(const DataBlocked&, const DataBlocked&) = default;
};
struct StreamDataBlocked {
    StreamId id;
    std::uint64_t offset = 0;
    friend bool operator==(const StreamDataBlocked&, const StreamDataBlocked&) = default;
};
struct StreamsBlocked {
    Dir dir = Dir::Bi;
    std::uint64_t limit = 0;
    friend bool operator==(const StreamsBlocked&, const StreamsBlocked&) = default;
};
struct NewConnectionId {
    std::uint64_t sequence = 0;
    std::uint64_t retire_prior_to = 0;
    ConnectionId id;
    ResetToken reset_token;
    friend bool operator==(const NewConnectionId&, const NewConnectionId&) = default;
};
struct RetireConnectionId {
    std::uint64_t sequence = 0;
    friend bool operator==(const RetireConnectionId&, const RetireConnectionId&) = default;
};
struct PathChallenge {
    std::uint64_t token = 0;
    friend bool operator==(const PathChallenge&, const PathChallenge&) = default;
};
struct PathResponse {
    std::uint64_t token = 0;
    friend bool operator==(const PathResponse&, const PathResponse&) = default;
};
struct Datagram {
    SharedBytes data;
    friend bool operator==(const Datagram&, const Datagram&) = default;
};
struct AckFrequency {
    VarInt sequence;
    VarInt ack_eliciting_threshold;
    VarInt request_max_ack_delay;  // microseconds
    VarInt reordering_threshold;
    friend bool operator==(const AckFrequency&, const AckFrequency&) = default;
};
struct ImmediateAck {
    friend bool operator==(const ImmediateAck&, const ImmediateAck&) = default;
};
struct HandshakeDone {
    friend bool operator==(const HandshakeDone&, const HandshakeDone&) = default;
};

using Frame =
    std::variant<Padding, Ping, Ack, ResetStream, StopSending, Crypto, NewToken, Stream, MaxData, MaxStreamData,
                 MaxStreams, DataBlocked, StreamDataBlocked, StreamsBlocked, NewConnectionId, RetireConnectionId,
                 PathChallenge, PathResponse, Close, Datagram, AckFrequency, ImmediateAck, HandshakeDone>;

// The frame's kind name and fields, for traces. Tokens and reset tokens are
// shown by length only; payload bytes by length.
std::string frame_debug_form(const Frame& frame);

}  // namespace korvane::quic
