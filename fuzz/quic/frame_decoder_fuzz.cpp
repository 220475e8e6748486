// The QUIC frame decoder over a decrypted packet payload: every frame it
// yields must encode back to a frame that decodes equal, and its debug form
// and ACK ranges must be readable.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "quic/frame/frame_decoder.hpp"
#include "quic/frame/frame_encoder.hpp"

namespace korvane::fuzz {

// Each frame becomes a seed of its own and is also appended to one long payload, so the corpus
// holds both single frames and a payload where the decoder must find where one frame ends and the
// next begins.
std::vector<Input> seeds() {
    using namespace korvane::quic;
    const auto bytes = [](std::string_view text) { return SharedBytes::copy_of(text); };
    ResetToken token;
    token.bytes.fill(0x11);
    // Two separate ranges, so the encoded ACK carries a gap and a second range besides the first.
    ArrayRangeSet acked;
    acked.insert_range(3, 10);
    acked.insert_range(20, 21);
    // Several values sit at the edges of QUIC's variable-length integers: 63 is the largest that
    // fits one byte, 64 the first that needs two, 16384 the first that needs four, and
    // VarInt::max() the largest of all.
    const std::vector<Frame> frames = {
        Padding{},
        Ping{},
        ResetStream{StreamId(4), VarInt::from_u32(7), VarInt::from_u32(1000)},
        StopSending{StreamId(3), VarInt::from_u32(77)},
        Crypto{5, bytes("client hello")},
        NewToken{bytes("token")},
        Stream{StreamId(7), 1 << 20, true, bytes("payload")},
        MaxData{VarInt::max()},
        MaxStreamData{StreamId(4), 16384},
        MaxStreams{Dir::Bi, 100},
        MaxStreams{Dir::Uni, 3},
        DataBlocked{63},
        StreamDataBlocked{StreamId(8), 64},
        StreamsBlocked{Dir::Uni, 1},
        NewConnectionId{5, 2, ConnectionId(std::vector<std::uint8_t>(8, 0xab)), token},
        RetireConnectionId{2},
        PathChallenge{0x0102030405060708},
        PathResponse{~std::uint64_t{0}},
        Close{ConnectionClose{TransportErrorCode::PROTOCOL_VIOLATION, FrameType::ACK, bytes("bad")}},
        Close{ApplicationClose{VarInt::from_u32(7), bytes("bye")}},
        Datagram{bytes("unreliable")},
        AckFrequency{VarInt::from_u32(1), VarInt::from_u32(2), VarInt::from_u32(25000), VarInt::from_u32(3)},
        ImmediateAck{},
        HandshakeDone{},
    };
    std::vector<Input> out;
    OutputBuffer all;
    for (const Frame& frame : frames) {
        OutputBuffer one;
        encode_frame(one, frame);
        encode_frame(all, frame);
        out.push_back(bytes_of(one));
    }
    // The ACK is written from a range set, delay and ECN counts by its own encoder rather than
    // through encode_frame, and it stays a seed of its own: the combined payload holds only the
    // frames of the list.
    OutputBuffer ack;
    encode_ack_frame(ack, acked, 1234, EcnCounts{1, 2, 3});
    out.push_back(bytes_of(ack));
    out.push_back(bytes_of(all));
    return out;
}

}  // namespace korvane::fuzz

namespace {

using namespace korvane::quic;

std::vector<AckRange> ranges_of(const Ack& ack) {
    std::vector<AckRange> out;
    auto ranges = ack.iter();
    // next() gives an empty result after the last range. The order is kept, so two ACKs match only
    // if they list the same ranges in the same order.
    while (auto range = ranges.next())
        out.push_back(*range);
    return out;
}

// Equal frames; an ACK keeps its ranges undecoded, so a range written with a
// longer varint than needed compares by the ranges it stands for.
bool same_frame(const Frame& a, const Frame& b) {
    const auto* ack_a = std::get_if<Ack>(&a);
    const auto* ack_b = std::get_if<Ack>(&b);
    // With at most one ACK among the two, plain equality is enough: frames of different kinds are
    // unequal, and other kinds compare by their fields.
    if (ack_a == nullptr || ack_b == nullptr) return a == b;
    return ack_a->largest == ack_b->largest && ack_a->delay == ack_b->delay && ack_a->ecn == ack_b->ecn &&
           ranges_of(*ack_a) == ranges_of(*ack_b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FrameDecoder decoder(SharedBytes::copy_of(std::span(data, size)));
    // The result has two layers: an empty outer one means the payload is used up, while a filled
    // one holds either a frame or a decoding error.
    while (auto decoded = decoder.next()) {
        if (!*decoded) {
            (void)decoded->error().reason();
            // An error does not leave the loop; the decoder is asked again, and only its empty
            // result ends the run.
            continue;
        }
        const Frame& frame = **decoded;
        (void)frame_debug_form(frame);
        OutputBuffer again;
        encode_frame(again, frame);
        // The move hands the encoded bytes to the second decoder, so the buffer must not be used
        // after this. The original frame is still held by decoded and stays valid for the
        // comparison.
        FrameDecoder reread(SharedBytes::from_vector(std::move(again)));
        auto back = reread.next();
        // Nothing read back, an error, or a different frame each abort, since a frame the decoder
        // yielded has to survive the encoder.
        if (!back || !*back || !same_frame(**back, frame)) std::abort();
    }
    return 0;
}
