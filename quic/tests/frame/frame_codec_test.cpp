/*
 * Checks the QUIC frame encoder and decoder against each other and against hand-written bytes. One
 * list of sample frames feeds three tests: a round trip, a cut at every length, and a comparison
 * of the decoder's general path, next(), with its direct path for STREAM and ACK. Tables of hex
 * payloads then cover what the samples cannot reach, since the encoder would not produce such
 * input: bad ACK ranges, bad connection IDs, unknown types and overlong type encodings. The last
 * tests pin encoder bytes, size budgets and printed forms.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quic/frame/frame_decoder.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "support/hex.hpp"

namespace korvane::quic {
namespace {

using test::from_hex;
using test::to_hex;

// The largest value a QUIC variable-length integer can hold, 2^62 - 1. It takes the longest
// encoding, eight bytes.
constexpr std::uint64_t kMax = VarInt::kMaxValue;

SharedBytes bytes(std::string_view text) {
    return SharedBytes::copy_of(text);
}
// The hex strings in the tables contain spaces between fields for reading; they add no bytes.
SharedBytes hex(std::string_view h) {
    return SharedBytes::from_vector(from_hex(h));
}

// Builds an Ack by encoding the ranges and decoding the result, so the samples hold ranges in the
// form the decoder produces. The input ranges are half-open: {3, 10} stands for packets 3 to 9.
Ack ack_of(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t delay,
           std::optional<EcnCounts> ecn) {
    ArrayRangeSet set;
    for (auto [a, b] : ranges) {
        set.insert_range(a, b);
    }
    OutputBuffer out;
    encode_ack_frame(out, set, delay, ecn);
    FrameDecoder decoder(SharedBytes::from_vector(out));
    // The first star opens the optional (is there a frame), the second the expected (did it
    // decode). Neither is checked here, so the ranges passed in must make a valid ACK frame.
    return std::get<Ack>(**decoder.next());
}

// Lists the ranges in the iterator's order, highest packets first, with both ends inclusive,
// unlike the input of ack_of.
std::vector<AckRange> ranges_of(const Ack& ack) {
    std::vector<AckRange> out;
    auto it = ack.iter();
    while (auto r = it.next()) {
        out.push_back(*r);
    }
    return out;
}

// Collects what next() yields until it returns nothing. A decode error is the last entry, because
// the decoder yields nothing after it; the tests rely on this when they count entries or look at
// back().
std::vector<std::expected<Frame, FrameDecodeError>> decode_all(SharedBytes payload) {
    std::vector<std::expected<Frame, FrameDecodeError>> out;
    FrameDecoder decoder(std::move(payload));
    while (auto f = decoder.next()) {
        out.push_back(std::move(*f));
    }
    return out;
}

ResetToken token(std::uint8_t fill) {
    ResetToken t;
    t.bytes.fill(fill);
    return t;
}

// Every frame kind, with the largest values and the boundary sizes.
std::vector<Frame> sample_frames() {
    // Twenty bytes is the longest connection ID QUIC version 1 allows; the one-byte ID further
    // down is the shortest this frame may carry.
    const ConnectionId cid20(std::vector<std::uint8_t>(20, 0xab));
    // The numbers sit at the edges of the integer encoding: 63 is the last value that fits one
    // byte, 64 needs two, 16384 needs four. In the third ACK the end kMax + 1 is exclusive, so the
    // largest packet is kMax itself. A NEW_CONNECTION_ID with sequence and retire_prior_to both 5
    // is the highest retirement still allowed.
    return {
        Padding{},
        Ping{},
        ack_of({{0, 1}}, 0, std::nullopt),
        ack_of({{3, 10}, {20, 21}, {40, 100}}, 1234, std::nullopt),
        ack_of({{kMax - 5, kMax + 1}}, kMax, EcnCounts{1, 2, kMax}),
        ResetStream{StreamId(kMax), VarInt::max(), VarInt::max()},
        StopSending{StreamId(3), VarInt::from_u32(77)},
        Crypto{0, bytes("")},
        Crypto{kMax, bytes("client hello")},
        NewToken{hex("00112233")},
        Stream{StreamId(0), 0, false, bytes("")},
        Stream{StreamId(7), 1 << 20, true, bytes("payload")},
        MaxData{VarInt::max()},
        MaxStreamData{StreamId(4), 16384},
        MaxStreams{Dir::Bi, 100},
        MaxStreams{Dir::Uni, kMax},
        DataBlocked{63},
        StreamDataBlocked{StreamId(8), 64},
        StreamsBlocked{Dir::Bi, 0},
        StreamsBlocked{Dir::Uni, 1},
        NewConnectionId{5, 5, cid20, token(0x11)},
        NewConnectionId{kMax, 0, ConnectionId(from_hex("01")), token(0x22)},
        RetireConnectionId{kMax},
        PathChallenge{0x0102030405060708},
        PathResponse{~std::uint64_t{0}},
        Close{ConnectionClose{TransportErrorCode::PROTOCOL_VIOLATION, FrameType::ACK, bytes("bad")}},
        Close{ConnectionClose{TransportErrorCode::crypto(40), std::nullopt, bytes("")}},
        Close{ApplicationClose{VarInt::from_u32(7), bytes("bye")}},
        Datagram{bytes("")},
        Datagram{bytes("unreliable")},
        AckFrequency{VarInt::from_u32(1), VarInt::from_u32(2), VarInt::from_u32(25000), VarInt::max()},
        ImmediateAck{},
        HandshakeDone{},
    };
}

TEST(FrameCodec, EveryKindRoundTrips) {
    for (const Frame& frame : sample_frames()) {
        OutputBuffer out;
        encode_frame(out, frame);
        const auto decoded = decode_all(SharedBytes::from_vector(out));
        ASSERT_EQ(decoded.size(), 1u) << frame_debug_form(frame);
        ASSERT_TRUE(decoded[0]) << frame_debug_form(frame) << ": " << decoded[0].error();
        EXPECT_EQ(*decoded[0], frame) << frame_debug_form(frame);
        // Encoding the decoded frame again must give the same bytes. This also catches a field
        // that the comparison of frames would overlook.
        OutputBuffer again;
        encode_frame(again, *decoded[0]);
        EXPECT_EQ(again, out) << frame_debug_form(frame);
    }
}

// A truncated frame never decodes to something else and never stops the
// program: every proper prefix is an unexpected end carrying the frame type
// (none while the type itself is cut).
TEST(FrameCodec, EveryProperPrefixIsUnexpectedEnd) {
    for (const Frame& frame : sample_frames()) {
        OutputBuffer out;
        encode_frame(out, frame);
        // The type is read back from the encoded bytes, since the sample itself does not state it.
        const FrameType type = FrameType(ByteCursor(SharedBytes::copy_of(out)).decode_varint()->value());
        const std::size_t type_len = varint_size(type.code());
        // The loop starts at 1 because an empty payload gives no entry at all, not an error.
        // One-byte frames such as PING have no proper prefix and are skipped.
        for (std::size_t len = 1; len < out.size(); ++len) {
            const auto decoded = decode_all(SharedBytes::copy_of(std::span(out).first(len)));
            ASSERT_EQ(decoded.size(), 1u);
            ASSERT_FALSE(decoded[0]) << frame_debug_form(frame) << " prefix " << len;
            EXPECT_EQ(decoded[0].error().kind, FrameDecodeError::Kind::UnexpectedEnd);
            EXPECT_EQ(decoded[0].error().reason(), "unexpected end");
            // ACK_FREQUENCY is encoded with the two-byte type 40af, so its one-byte prefix ends
            // inside the type and the error can name no frame.
            if (len >= type_len) {
                EXPECT_EQ(decoded[0].error().frame_type, type);
            } else {
                EXPECT_EQ(decoded[0].error().frame_type, std::nullopt);
            }
        }
    }
}

TEST(FrameCodec, AckRangesAndChecks) {
    const Ack ack = ack_of({{3, 10}, {20, 21}, {40, 100}}, 0, std::nullopt);
    EXPECT_EQ(ack.largest, 99u);
    // The range {20, 21} holds the single packet 20, which comes back as 20..=20.
    EXPECT_EQ(ranges_of(ack), (std::vector<AckRange>{{40, 99}, {20, 20}, {3, 9}}));
    EXPECT_EQ(frame_debug_form(ack), "Ack { largest: 99, delay: 0, ecn: None, ranges: [40..=99, 20..=20, 3..=9] }");

    // Traced for 02 0a 00 01 02 05 01: the largest packet is 10 and the first range 2, giving
    // 8..=10. The next range ends at 8 - gap - 2, so a gap of 5 gives 1, and its length 1 reaches
    // 0. A gap of 7 would end at -1, and a length of 2 would start at -1; both are malformed. The
    // last two rows run out of bytes: one promises two further ranges and has one, the other is an
    // ACK with ECN that has two of its three counts.
    const struct {
        std::string_view hex;
        std::optional<FrameDecodeError::Kind> error;
    } cases[] = {
        {"02 05 00 00 05", std::nullopt},                             // first range = largest
        {"02 05 00 00 06", FrameDecodeError::Kind::Malformed},        // one more
        {"02 0a 00 01 02 05 01", std::nullopt},                       // down to 0
        {"02 0a 00 01 02 07 00", FrameDecodeError::Kind::Malformed},  // gap below 0
        {"02 0a 00 01 02 05 02", FrameDecodeError::Kind::Malformed},  // range below 0
        {"02 0a 00 02 02 05 01", FrameDecodeError::Kind::UnexpectedEnd},
        {"03 05 00 00 05 01 02", FrameDecodeError::Kind::UnexpectedEnd},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_all(hex(c.hex));
        ASSERT_EQ(decoded.size(), 1u);
        if (c.error) {
            ASSERT_FALSE(decoded[0]) << c.hex;
            EXPECT_EQ(decoded[0].error().kind, *c.error) << c.hex;
            // Comparing with the first byte works because the types in this table are encoded in
            // one byte.
            EXPECT_EQ(decoded[0].error().frame_type->code(), from_hex(c.hex)[0]);
        } else {
            EXPECT_TRUE(decoded[0]) << c.hex;
        }
    }
}

// In the NEW_CONNECTION_ID rows, retire_prior_to 6 exceeds sequence 5, and the ID lengths 0 and
// 0x15 (21) lie outside 1 to 20. The two length rows stop right after the length byte and still
// expect Malformed, so the length must be checked before the ID is read. In 01 40 the byte 40
// announces a two-byte type that is cut; the error then carries PING, the last type that was read.
TEST(FrameCodec, DecoderChecks) {
    const struct {
        std::string_view hex;
        std::size_t frames;  // decoded before the end or the error
        std::optional<FrameDecodeError> error;
    } cases[] = {
        {"18 05 05 08 0102030405060708 00112233445566778899aabbccddeeff", 1, std::nullopt},
        {"18 05 06 08 0102030405060708 00112233445566778899aabbccddeeff", 0,
         FrameDecodeError{FrameType::NEW_CONNECTION_ID, FrameDecodeError::Kind::Malformed}},
        {"18 05 00 00", 0, FrameDecodeError{FrameType::NEW_CONNECTION_ID, FrameDecodeError::Kind::Malformed}},
        {"18 05 00 15", 0, FrameDecodeError{FrameType::NEW_CONNECTION_ID, FrameDecodeError::Kind::Malformed}},
        {"01 20 01", 1, FrameDecodeError{FrameType(0x20), FrameDecodeError::Kind::InvalidFrameId}},
        {"01 40", 1, FrameDecodeError{FrameType::PING, FrameDecodeError::Kind::UnexpectedEnd}},
        {"00 00 00", 3, std::nullopt},
        {"4001 01", 2, std::nullopt},  // a type in a longer encoding
        {"1c 0a 00 00", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_all(hex(c.hex));
        // An error takes the last entry, so it is subtracted to get the number of good frames. In
        // 01 20 01 the PING after the unknown type is not decoded.
        const std::size_t ok = decoded.size() - (c.error ? 1 : 0);
        EXPECT_EQ(ok, c.frames) << c.hex;
        for (std::size_t i = 0; i < ok; ++i) {
            EXPECT_TRUE(decoded[i]) << c.hex;
        }
        if (c.error) {
            ASSERT_FALSE(decoded.back()) << c.hex;
            EXPECT_EQ(decoded.back().error(), *c.error) << c.hex;
        }
    }
    // In a connection close, a frame type field of 0 means that no frame is named, and decodes to
    // nullopt. A PADDING frame therefore cannot be given as the cause.
    EXPECT_EQ(std::get<ConnectionClose>(std::get<Close>(*decode_all(hex("1c 0a 00 00"))[0])).frame_type, std::nullopt);
    EXPECT_EQ(decode_all(hex("00 00 00"))[2]->index(), Frame(Padding{}).index());
}

// Decodes as a data packet's frame loop does: STREAM and ACK frames through
// the direct decoding, the rest through next(); PADDING is left out.
std::vector<std::expected<Frame, FrameDecodeError>> decode_all_direct(SharedBytes payload) {
    std::vector<std::expected<Frame, FrameDecodeError>> out;
    FrameDecoder decoder(std::move(payload));
    Stream stream;
    Ack ack;
    for (;;) {
        // peek_type() does not consume the type. When a take call returns false, the decoder must
        // still stand before the frame, because next() then decodes it from the start and reports
        // its error.
        if (const auto type = decoder.peek_type()) {
            if (*type >= 0x08 && *type <= 0x0f && decoder.take_stream(stream)) {
                // stream and ack are reused for each frame, so the list receives a copy.
                out.emplace_back(stream);
                continue;
            }
            if ((*type == 0x02 || *type == 0x03) && decoder.take_ack(ack)) {
                out.emplace_back(ack);
                continue;
            }
        }
        auto f = decoder.next();
        if (!f) {
            return out;
        }
        // The test for an error must come first: reading the frame of a failed result is
        // undefined.
        if (!*f || !std::holds_alternative<Padding>(**f)) {
            out.push_back(std::move(*f));
        }
    }
}

// Drops PADDING from the general result so that it can be compared with decode_all_direct. Errors
// are kept.
std::vector<std::expected<Frame, FrameDecodeError>> without_padding(
    std::vector<std::expected<Frame, FrameDecodeError>> frames) {
    std::erase_if(frames, [](const auto& f) { return f && std::holds_alternative<Padding>(*f); });
    return frames;
}

// The direct decoding of STREAM and ACK frames gives the same frames and the
// same errors as the general one, and falls back to it for the rest: every
// sample frame alone, all of them in one payload between runs of PADDING,
// every proper prefix of that payload, and malformed ACK and STREAM frames.
TEST(FrameCodec, DirectDecodingAgreesWithTheGeneralOne) {
    std::vector<SharedBytes> payloads;
    OutputBuffer all;
    for (const Frame& frame : sample_frames()) {
        OutputBuffer out;
        encode_frame(out, frame);
        payloads.push_back(SharedBytes::copy_of(out));
        // Frames without a length take the rest, so they end the payload.
        const auto* stream = std::get_if<Stream>(&frame);
        // STREAM and DATAGRAM samples are tested alone but stay out of the joined payload.
        if (std::holds_alternative<Datagram>(frame) || stream != nullptr) {
            continue;
        }
        encode_frame(all, frame);
        // Each zero byte is one PADDING frame, so three stand between any two frames.
        all.insert(all.end(), 3, 0x00);
    }
    encode_frame(all, Stream{StreamId(9), 77, true, bytes("tail")});
    // Runs up to the full size, so the uncut payload is among the cases. The cuts fall inside
    // fields, between frames and within the padding.
    for (std::size_t len = 1; len <= all.size(); ++len) {
        payloads.push_back(SharedBytes::copy_of(std::span(all).first(len)));
    }
    // In a STREAM type, bit 0x04 says an offset follows, 0x02 a length and 0x01 marks the end of
    // the stream. 0a 04 05 6162 promises five bytes and has two. 0e 04 4000 ends before its
    // length. 4008 is type 08 in two bytes. In the last payload a valid ACK is followed by 0d 04
    // 01: stream 4, offset 1, no length, so the bytes 02 61 62 are all data.
    for (const std::string_view h : {"02 05 00 00 06", "02 0a 00 01 02 07 00", "02 0a 00 02 02 05 01",
                                     "03 05 00 00 05 01 02", "0a 04 05 6162", "0e 04 4000", "0f 04 01 05 61 00 00",
                                     "00 00 0b 04 03 616263 08 04", "4008 04 61", "02 05 00 00 05 0d 04 01 02 6162"}) {
        payloads.push_back(hex(h));
    }
    for (const SharedBytes& payload : payloads) {
        const auto general = without_padding(decode_all(payload));
        const auto direct = decode_all_direct(payload);
        // The sizes must agree before the loop, which indexes both lists by the same position.
        ASSERT_EQ(direct.size(), general.size()) << to_hex(payload.data(), payload.size());
        for (std::size_t i = 0; i < general.size(); ++i) {
            ASSERT_EQ(direct[i].has_value(), general[i].has_value())
                << to_hex(payload.data(), payload.size()) << " frame " << i;
            if (general[i]) {
                EXPECT_EQ(*direct[i], *general[i]) << to_hex(payload.data(), payload.size()) << " frame " << i;
            } else {
                EXPECT_EQ(direct[i].error(), general[i].error())
                    << to_hex(payload.data(), payload.size()) << " frame " << i;
            }
        }
    }
}

TEST(FrameCodec, FramesWithoutLengthTakeTheRest) {
    // Type 08 has no offset, length or end bit. The final 01 would be a PING if decoding went on,
    // but here it belongs to the stream's data.
    const auto stream = decode_all(hex("08 04 61626301"));
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(std::get<Stream>(*stream[0]), (Stream{StreamId(4), 0, false, hex("61626301")}));
    const auto datagram = decode_all(hex("30 0102"));
    ASSERT_EQ(datagram.size(), 1u);
    EXPECT_EQ(std::get<Datagram>(*datagram[0]).data, hex("0102"));

    // Decoded byte fields are views into the payload, not copies.
    const SharedBytes payload = hex("06 00 03 aabbcc");
    const auto crypto = decode_all(payload);
    // Type, offset and length take one byte each, so the data starts at byte 3 of the payload.
    // Equal addresses show that the storage is shared.
    EXPECT_EQ(std::get<Crypto>(*crypto[0]).data.data(), payload.data() + 3);
}

TEST(FrameCodec, Encoders) {
    OutputBuffer out;
    // Type 0a is 08 plus the length bit; then come stream 4 and the length 10, taken from the
    // range 0 to 10.
    encode_stream_frame_header(out, StreamId(4), 0, 10, false, true);
    EXPECT_EQ(to_hex(out), "0a040a");  // offset 0 is never written
    out.clear();
    // Type 0d is 08 plus the offset and end bits. Offset 100 becomes 4064 because it exceeds 63;
    // without a length, the range's end, 110, does not appear.
    encode_stream_frame_header(out, StreamId(4), 100, 110, true, false);
    EXPECT_EQ(to_hex(out), "0d044064");
    out.clear();
    encode_datagram_frame(out, from_hex("aa"), false);
    EXPECT_EQ(to_hex(out), "30aa");

    // The reason is cut to the budget; the length states the cut length.
    const std::string reason(100, 'x');
    out.clear();
    encode_close_frame(out, ConnectionClose{TransportErrorCode::PROTOCOL_VIOLATION, FrameType::STREAM, bytes(reason)},
                       30);
    auto decoded = decode_all(SharedBytes::copy_of(out));
    // Of 100 reason bytes 24 remain. The 2 is the size of the uncut length, 100, and the 1 that of
    // the frame type. The cut length needs one byte, so the frame comes to 28 bytes, below the
    // budget of 30.
    EXPECT_EQ(std::get<ConnectionClose>(std::get<Close>(*decoded[0])).reason.size(), 30u - 3 - 1 - 2);
    out.clear();
    encode_close_frame(out, ApplicationClose{VarInt::from_u32(1), bytes(reason)}, 25);
    decoded = decode_all(SharedBytes::copy_of(out));
    EXPECT_EQ(std::get<ApplicationClose>(std::get<Close>(*decoded[0])).reason.size(), 25u - 3 - 2);
    out.clear();
    encode_close_frame(out, ApplicationClose{VarInt::from_u32(1), bytes("short")}, 25);
    EXPECT_EQ(to_hex(out), "1d0105" + to_hex(SharedBytes::copy_of(std::string_view("short"))));

    std::deque<SharedBytes> queue;
    // An empty queue has nothing to send, so the answer is false however much room there is.
    EXPECT_FALSE(datagram_frame_fits(queue, 1000));
    queue.push_back(SharedBytes::copy_of(std::string(63, 'd')));
    // 63 bytes of data need one byte for the type and one for the length, 65 in all; 64 is one too
    // few.
    EXPECT_TRUE(datagram_frame_fits(queue, 65));
    EXPECT_FALSE(datagram_frame_fits(queue, 64));
}

TEST(FrameType, Texts) {
    // The label covers a whole family, so 0x08 and 0x0f are both STREAM. The name knows single
    // codes and prints the rest as Type() with at least two hex digits.
    const struct {
        std::uint64_t code;
        std::string_view label, name;
    } cases[] = {
        {0x02, "ACK", "ACK"},
        {0x08, "STREAM", "Type(08)"},
        {0x0f, "STREAM", "Type(0f)"},
        {0x12, "MAX_STREAMS_BIDI", "MAX_STREAMS_BIDI"},
        {0x20, "<unknown 20>", "Type(20)"},
        {0x31, "DATAGRAM", "Type(31)"},
        {0xaf, "ACK_FREQUENCY", "ACK_FREQUENCY"},
        {0x1234, "<unknown 1234>", "Type(1234)"},
        {0x05, "STOP_SENDING", "STOP_SENDING"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_type_label(FrameType(c.code)), c.label);
        EXPECT_EQ(frame_type_name(FrameType(c.code)), c.name);
    }
    OutputBuffer out;
    encode_frame(out, AckFrequency{});
    // The type 0xaf does not fit the six value bits of a one-byte integer, so it is written as 40
    // af.
    EXPECT_EQ(to_hex(out).substr(0, 4), "40af");

    // The lowest bit of a stream ID gives the side that opened it, the next bit the direction, and
    // the rest the index: 7 is binary 111, so server, unidirectional, index 7 >> 2 = 1.
    EXPECT_EQ(StreamId(0).to_string(), "client bidirectional stream 0");
    EXPECT_EQ(StreamId(7).to_string(), "server unidirectional stream 1");
    EXPECT_EQ(StreamId(7).debug_form(), "StreamId(7)");
}

// Tokens are secrets and must not reach a log through a printed frame: a reset token shows as two
// dots and a NEW_TOKEN as its size. The connection ID is printed in full.
TEST(FrameCodec, DebugFormsHideTokens) {
    const std::string text = frame_debug_form(NewConnectionId{1, 0, ConnectionId(from_hex("0a0b")), token(0x5c)});
    EXPECT_EQ(
        text,
        "NewConnectionId(NewConnectionId { sequence: 1, retire_prior_to: 0, id: 0a0b, reset_token: ResetToken(..) })");
    EXPECT_EQ(frame_debug_form(NewToken{hex("5c5c5c")}), "NewToken { token: <3 bytes> }");
}

}  // namespace
}  // namespace korvane::quic
