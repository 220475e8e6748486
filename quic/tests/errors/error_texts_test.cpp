/*
 * Pins the exact wording of the QUIC error types, so that a change to a displayed sentence or to a
 * diagnostic form fails here. An error object has two texts: to_string() gives the sentence to
 * display, and debug_form() gives a nested, constructor-like form that keeps codes and raw bytes.
 * The cases climb from transport error codes through connection errors to the stream errors that
 * wrap them, and check how much of an inner error shows in the outer text. source() hands out the
 * wrapped error, or null. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "quic/errors/emission_policy_changed.hpp"
#include "quic/errors/stream_errors.hpp"

namespace korvane::quic {
namespace {

SharedBytes bytes(std::string_view text) {
    return SharedBytes::copy_of(text);
}

TEST(TransportError, Texts) {
    EXPECT_EQ(TransportErrorCode::FLOW_CONTROL_ERROR.description(),
              "received more data than permitted in advertised data limits");
    EXPECT_EQ(TransportErrorCode::STREAM_LIMIT_ERROR.description(),
              "received a frame for a stream identifier that exceeded advertised the stream limit "
              "for the corresponding stream type");
    // Codes from 0x0100 to 0x01ff carry a TLS alert in their low byte. 0x0128 is 0x0100 + 0x28,
    // and 0x28 is 40, so the text ends in "error 40" and crypto(40) builds the same code.
    EXPECT_EQ(TransportErrorCode(0x0128).description(), "the cryptographic handshake failed: error 40");
    EXPECT_EQ(TransportErrorCode(0x0128), TransportErrorCode::crypto(40));
    // A code without a name and outside the handshake range still gets a text.
    EXPECT_EQ(TransportErrorCode(0x4242).description(), "unknown error");
    EXPECT_EQ(TransportErrorCode::NO_VIABLE_PATH.name(), "NO_VIABLE_PATH");

    // The display text is the code's description, then " in " and the frame type, then ": " and
    // the reason. The diagnostic form prints the code's name instead of its description and quotes
    // the reason.
    const TransportError with_all{TransportErrorCode::FRAME_ENCODING_ERROR, FrameType::ACK, "malformed"};
    EXPECT_EQ(with_all.to_string(), "received a frame that was badly formatted in ACK: malformed");
    EXPECT_EQ(with_all.debug_form(), "Error { code: FRAME_ENCODING_ERROR, frame: Some(ACK), reason: \"malformed\" }");
    // With no frame type and an empty reason both parts drop out, separators included. The
    // diagnostic form still lists them, as None and an empty quoted string.
    const TransportError bare{TransportErrorCode::KEY_UPDATE_ERROR, std::nullopt, ""};
    EXPECT_EQ(bare.to_string(), "key update error");
    EXPECT_EQ(bare.debug_form(), "Error { code: KEY_UPDATE_ERROR, frame: None, reason: \"\" }");
}

TEST(QuicConnectionError, Texts) {
    // The rows with a close reason show how it is printed. An empty reason leaves the bare code,
    // "closed by peer: 7"; a non-empty one comes first and moves the code into brackets, "x (code
    // 7)". The reason is raw bytes and need not be UTF-8: the byte 0xff is displayed as U+FFFD,
    // encoded EF BF BD, while the diagnostic form lists the bytes as numbers and keeps 255.
    const struct {
        QuicConnectionError error;
        std::string_view display;
        std::string_view debug;
    } cases[] = {
        {QuicConnectionError::version_mismatch(), "peer doesn't implement any supported version", "VersionMismatch"},
        {QuicConnectionError::reset(), "reset by peer", "Reset"},
        {QuicConnectionError::timed_out(), "timed out", "TimedOut"},
        {QuicConnectionError::locally_closed(), "closed", "LocallyClosed"},
        {QuicConnectionError::cids_exhausted(), "CIDs exhausted", "CidsExhausted"},
        {QuicConnectionError::application_closed(ApplicationClose{VarInt::from_u32(7), bytes("")}), "closed by peer: 7",
         "ApplicationClosed(ApplicationClose { error_code: 7, reason: [] })"},
        {QuicConnectionError::application_closed(ApplicationClose{VarInt::from_u32(7), bytes("x")}),
         "closed by peer: x (code 7)", "ApplicationClosed(ApplicationClose { error_code: 7, reason: [120] })"},
        {QuicConnectionError::connection_closed(ConnectionClose{TransportErrorCode::NO_ERROR, std::nullopt,
                                                                SharedBytes::copy_of(std::string_view("ok\xff"))}),
         "aborted by peer: the connection is being closed abruptly in the absence of any error: ok\xEF\xBF\xBD",
         "ConnectionClosed(ConnectionClose { error_code: NO_ERROR, frame_type: None, reason: [111, 107, 255] })"},
        {QuicConnectionError::transport(
             TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt, "reserved bits set"}),
         "detected an error with protocol compliance that was not covered by more specific error codes: reserved bits "
         "set",
         "TransportError(Error { code: PROTOCOL_VIOLATION, frame: None, reason: \"reserved bits set\" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug_form(), c.debug);
    }
}

TEST(StreamErrors, Texts) {
    const auto lost = StreamWriteError::connection_lost(QuicConnectionError::timed_out());
    // The display text does not say why the connection was lost. The cause is found in the
    // diagnostic form, which nests it, and through source().
    EXPECT_EQ(lost.to_string(), "connection lost");
    EXPECT_EQ(lost.debug_form(), "ConnectionLost(TimedOut)");
    // ASSERT ends the test on a null pointer, because the next line dereferences it.
    ASSERT_NE(lost.source(), nullptr);
    EXPECT_EQ(lost.source()->kind(), QuicConnectionError::Kind::TimedOut);

    EXPECT_EQ(StreamWriteError::stopped(VarInt::from_u32(9)).to_string(), "sending stopped by peer: error 9");
    EXPECT_EQ(StreamWriteError::stopped(VarInt::from_u32(9)).debug_form(), "Stopped(9)");
    EXPECT_EQ(StreamWriteError::closed_stream().to_string(), "closed stream");
    EXPECT_EQ(StreamWriteError::zero_rtt_rejected().debug_form(), "ZeroRttRejected");
    EXPECT_EQ(StreamWriteError::zero_rtt_rejected().to_string(), "0-RTT rejected");
    // An error that wraps no connection error has a null source, so callers must test the pointer
    // before use.
    EXPECT_EQ(StreamWriteError::closed_stream().source(), nullptr);

    EXPECT_EQ(StreamReadError::reset(VarInt::from_u32(3)).to_string(), "stream reset by peer: error 3");
    EXPECT_EQ(StreamReadError::reset(VarInt::from_u32(3)).debug_form(), "Reset(3)");
    EXPECT_EQ(StreamReadError::illegal_ordered_read().to_string(), "ordered read after unordered read");
    EXPECT_EQ(StreamReadError::illegal_ordered_read().debug_form(), "IllegalOrderedRead");
    EXPECT_EQ(StreamReadError::connection_lost(QuicConnectionError::reset()).debug_form(), "ConnectionLost(Reset)");

    EXPECT_EQ(ClosedStream{}.to_string(), "closed stream");
    EXPECT_EQ(ClosedStream{}.debug_form(), "ClosedStream { _private: () }");
}

TEST(StreamReadToEndError, Texts) {
    // A wrapped read error is shown as "read error: " followed by its own text; TooLong wraps
    // nothing and gets no prefix. The inner braces of a row build the error from one of its
    // alternatives.
    const struct {
        StreamReadToEndError error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {{StreamReadToEndError::TooLong{}}, "stream too long", "TooLong"},
        {{StreamReadToEndError::Read{StreamReadError::reset(VarInt::from_u32(0))}},
         "read error: stream reset by peer: error 0",
         "Read(Reset(0))"},
        // A lost connection shows only "connection lost"; the diagnostic
        // form keeps the connection's error.
        {{StreamReadToEndError::Read{StreamReadError::connection_lost(QuicConnectionError::timed_out())}},
         "read error: connection lost",
         "Read(ConnectionLost(TimedOut))"},
        {{StreamReadToEndError::Read{StreamReadError::illegal_ordered_read()}},
         "read error: ordered read after unordered read",
         "Read(IllegalOrderedRead)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.to_string(), row.display);
        EXPECT_EQ(row.error.debug_form(), row.debug);
    }
    const StreamReadToEndError read{StreamReadToEndError::Read{StreamReadError::closed_stream()}};
    ASSERT_NE(read.source(), nullptr);
    // The source is the read error one level down, compared by value.
    EXPECT_EQ(*read.source(), StreamReadError::closed_stream());
    EXPECT_EQ(StreamReadToEndError{StreamReadToEndError::TooLong{}}.source(), nullptr);
}

TEST(EmissionPolicyChanged, Texts) {
    EXPECT_EQ(EmissionPolicyChanged{}.to_string(), "emission policy changed before write");
    EXPECT_EQ(EmissionPolicyChanged{}.debug_form(), "EmissionPolicyChanged");
}

}  // namespace
}  // namespace korvane::quic
