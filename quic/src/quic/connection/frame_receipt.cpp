/*
 * Turns a decoded frame into the type it is reported under and into one step of its receive
 * counter. Both functions visit the Frame variant with one lambda per kind and no catch-all, so a
 * kind added to the variant does not compile until each has a case for it. They keep no state of
 * their own: the counters belong to the caller. The shared frame walk counts a frame just before
 * handing it to its handler, and the closing state counts through the same function.
 */
#include "quic/connection/frame_receipt.hpp"

#include <variant>

namespace korvane::quic {

namespace {

// Inherits from the given lambdas and pulls their call operators into one overload set, so
// std::visit picks the lambda whose parameter matches the frame held.
template <typename... F>
struct overloaded : F... {
    using F::operator()...;
};
// g++ deduces the aggregate's arguments on its own; clang 16 needs the guide.
template <typename... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

// The lambdas must share one return type for std::visit, so each yields a FrameType, including the
// cases that compute it.
FrameType received_frame_type(const Frame& frame) {
    return std::visit(
        overloaded{
            [](const Padding&) { return FrameType::PADDING; },
            [](const Ping&) { return FrameType::PING; },
            [](const Ack&) { return FrameType::ACK; },
            [](const ResetStream&) { return FrameType::RESET_STREAM; },
            [](const StopSending&) { return FrameType::STOP_SENDING; },
            [](const Crypto&) { return FrameType::CRYPTO; },
            [](const NewToken&) { return FrameType::NEW_TOKEN; },
            [](const Stream& f) {
                // The bits are rebuilt from the decoded values, not copied from the wire. Offset
                // 100 with FIN gives the base code | 0x05; offset 0 without FIN gives the bare
                // base code, even if the sender wrote the zero offset out. The length bit is not
                // shown.
                return FrameType(FrameType::STREAM.code() | (f.offset != 0 ? 0x04 : 0) | (f.fin ? 0x01 : 0));
            },
            [](const MaxData&) { return FrameType::MAX_DATA; },
            [](const MaxStreamData&) { return FrameType::MAX_STREAM_DATA; },
            [](const MaxStreams& f) {
                return f.dir == Dir::Bi ? FrameType::MAX_STREAMS_BIDI : FrameType::MAX_STREAMS_UNI;
            },
            [](const DataBlocked&) { return FrameType::DATA_BLOCKED; },
            [](const StreamDataBlocked&) { return FrameType::STREAM_DATA_BLOCKED; },
            [](const StreamsBlocked& f) {
                return f.dir == Dir::Bi ? FrameType::STREAMS_BLOCKED_BIDI : FrameType::STREAMS_BLOCKED_UNI;
            },
            [](const NewConnectionId&) { return FrameType::NEW_CONNECTION_ID; },
            [](const RetireConnectionId&) { return FrameType::RETIRE_CONNECTION_ID; },
            [](const PathChallenge&) { return FrameType::PATH_CHALLENGE; },
            [](const PathResponse&) { return FrameType::PATH_RESPONSE; },
            [](const Close& f) {
                // Close is itself a variant, so telling the transport close from the application
                // close takes a second look inside it.
                return std::holds_alternative<ConnectionClose>(f) ? FrameType::CONNECTION_CLOSE
                                                                  : FrameType::APPLICATION_CLOSE;
            },
            [](const Datagram&) { return FrameType::DATAGRAM; },
            [](const AckFrequency&) { return FrameType::ACK_FREQUENCY; },
            [](const ImmediateAck&) { return FrameType::IMMEDIATE_ACK; },
            [](const HandshakeDone&) { return FrameType::HANDSHAKE_DONE; },
        },
        frame);
}

// PADDING needs its empty case because the visitor must accept each alternative. Both kinds of
// close share a single counter, while the stream-count frames are split by direction.
void count_received_frame(FrameCounters& c, const Frame& frame) {
    // Takes the counter by reference and saturates, so a full counter stays at its maximum instead
    // of wrapping to zero. The direction cases rely on the conditional operator yielding the
    // counter itself, not a copy.
    auto one = [](auto& counter) { saturating_add(counter, 1); };
    std::visit(
        overloaded{
            [](const Padding&) {},
            [&](const Ping&) { one(c.ping); },
            [&](const Ack&) { one(c.acks); },
            [&](const ResetStream&) { one(c.reset_stream); },
            [&](const StopSending&) { one(c.stop_sending); },
            [&](const Crypto&) { one(c.crypto); },
            [&](const NewToken&) { one(c.new_token); },
            [&](const Stream&) { one(c.stream); },
            [&](const MaxData&) { one(c.max_data); },
            [&](const MaxStreamData&) { one(c.max_stream_data); },
            [&](const MaxStreams& f) { one(f.dir == Dir::Bi ? c.max_streams_bidi : c.max_streams_uni); },
            [&](const DataBlocked&) { one(c.data_blocked); },
            [&](const StreamDataBlocked&) { one(c.stream_data_blocked); },
            [&](const StreamsBlocked& f) { one(f.dir == Dir::Bi ? c.streams_blocked_bidi : c.streams_blocked_uni); },
            [&](const NewConnectionId&) { one(c.new_connection_id); },
            [&](const RetireConnectionId&) { one(c.retire_connection_id); },
            [&](const PathChallenge&) { one(c.path_challenge); },
            [&](const PathResponse&) { one(c.path_response); },
            [&](const Close&) { one(c.connection_close); },
            [&](const Datagram&) { one(c.datagram); },
            [&](const AckFrequency&) { one(c.ack_frequency); },
            [&](const ImmediateAck&) { one(c.immediate_ack); },
            [&](const HandshakeDone&) { one(c.handshake_done); },
        },
        frame);
}

}  // namespace korvane::quic
