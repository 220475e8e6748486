#include "relay/transport/limited_read_error.hpp"

#include <gtest/gtest.h>

namespace {

using korvane::quic::QuicConnectionError;
using korvane::quic::StreamReadError;
using korvane::relay::transport::LimitedReadError;

TEST(LimitedReadError, Texts) {
    const struct {
        LimitedReadError error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {{LimitedReadError::TooLong{}}, "stream too long", "TooLong"},
        {{LimitedReadError::Read{StreamReadError::reset(korvane::quic::VarInt::from_u32(7))}},
         "read error: stream reset by peer: error 7",
         "Read(Reset(7))"},
        // A lost connection shows only "connection lost"; the diagnostic
        // form keeps the connection's error.
        {{LimitedReadError::Read{StreamReadError::connection_lost(QuicConnectionError::timed_out())}},
         "read error: connection lost",
         "Read(ConnectionLost(TimedOut))"},
        {{LimitedReadError::Read{StreamReadError::illegal_ordered_read()}},
         "read error: ordered read after unordered read",
         "Read(IllegalOrderedRead)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
    const LimitedReadError read{LimitedReadError::Read{StreamReadError::closed_stream()}};
    ASSERT_NE(read.source(), nullptr);
    EXPECT_EQ(*read.source(), StreamReadError::closed_stream());
    EXPECT_EQ(LimitedReadError{LimitedReadError::TooLong{}}.source(), nullptr);
}

}  // namespace
