#include "corvat/network/texts/ack_send_error.hpp"
#include "corvat/network/texts/compact_duration.hpp"
#include "corvat/network/texts/network_error.hpp"
#include "corvat/network/texts/short_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::corvat::network::texts {
namespace {

using namespace std::string_view_literals;
using namespace std::chrono_literals;

TEST(CompactDuration, EachUnitThatIsNotZeroLargestFirst) {
    const std::vector<std::pair<platform::runtime::Duration, std::string_view>> rows{
        {15s, "15s"},    {0s, "0s"},           {-3s, "0s"},
        {90s, "1m 30s"}, {2500ms, "2s 500ms"}, {std::chrono::hours(26) + 1ms + 7ns, "1d 2h 1ms 7ns"},
        {1us, "1us"},
    };
    for (const auto& [duration, text] : rows)
        EXPECT_EQ(compact_duration(duration), text);
}

TEST(NetworkError, EachKindHasItsFixedText) {
    const std::vector<std::tuple<NetworkError, std::string_view, std::string_view>> rows{
        {NetworkError::RelayIdentityLockPoisoned, "relay identity lock poisoned", "RelayIdentityLockPoisoned"},
        {NetworkError::RouteGraphLockPoisoned, "route graph lock poisoned", "RouteGraphLockPoisoned"},
        {NetworkError::BandwidthAssignmentLockPoisoned, "relay bandwidth assignment lock poisoned",
         "BandwidthAssignmentLockPoisoned"},
        {NetworkError::RelayIdentityMissingAfterHandshake, "relay identity missing after handshake",
         "RelayIdentityMissingAfterHandshake"},
        {NetworkError::RelayDisconnectedBeforeRouteConfirmation, "relay disconnected before route confirmation",
         "RelayDisconnectedBeforeRouteConfirmation"},
        {NetworkError::RouteIdentityNotRegistered, "route identity is not registered", "RouteIdentityNotRegistered"},
        {NetworkError::PreparedLiveSessionNotCurrent, "prepared live session is no longer current",
         "PreparedLiveSessionNotCurrent"},
        {NetworkError::PreparedLiveSessionFirstHopChanged, "prepared live session first hop changed",
         "PreparedLiveSessionFirstHopChanged"},
    };
    for (const auto& [error, text, name] : rows) {
        EXPECT_EQ(to_string(error), text);
        EXPECT_EQ(debug_form(error), name);
    }
    EXPECT_EQ(to_string(RelayFailureKind::Path), "Path");
    EXPECT_EQ(to_string(RelayFailureKind::Relay), "Relay");
}

TEST(AckSendError, DisplayAndDiagnosticForms) {
    using K = AckSendError::Kind;
    const std::vector<std::tuple<AckSendError, std::string_view, std::string_view>> rows{
        {{K::SenderLimit, {}}, "sender already has its maximum of in-flight acknowledgements", "SenderLimit"},
        {{K::SendCapacity, {}}, "acknowledgement send capacity is exhausted", "SendCapacity"},
        {{K::RouteWaitCapacity, {}}, "acknowledgement route-wait capacity is exhausted", "RouteWaitCapacity"},
        {AckSendError::encryption("Failed to derive X25519 key for encryption"),
         "acknowledgement encryption failed: Failed to derive X25519 key for encryption",
         R"(Encryption("Failed to derive X25519 key for encryption"))"},
    };
    for (const auto& [error, text, debug] : rows) {
        EXPECT_EQ(to_string(error), text);
        EXPECT_EQ(debug_form(error), debug);
    }
}

TEST(ShortTextPrefix, CutsAtEightBytesWithoutSplittingACharacter) {
    const std::vector<std::pair<std::string_view, std::string_view>> rows{
        {"", ""},
        {"abc", "abc"},
        {"abcdefgh", "abcdefgh"},
        {"kU2jH6sV0mYxQ1tZpA8cLw3nRbE5dGfK9oIeTqWvNhM", "kU2jH6sV"},
        // A 3-byte character at bytes 6 to 8: the cut moves back to 6.
        {"abcdef\xE2\x82\xAC", "abcdef"},
        {"abcdefg\xE2\x82\xAC", "abcdefg"},
        // A 4-byte character that ends at the cut is kept.
        {"abcd\xF0\x9F\x98\x80x", "abcd\xF0\x9F\x98\x80"},
        // Text that is not UTF-8: the cut moves back no further than 5.
        {"abcde\x80\x80\x80\x80\x80", "abcde"},
    };
    for (const auto& [text, prefix] : rows)
        EXPECT_EQ(short_text_prefix(text), prefix) << "of " << text.size() << " bytes";
}

}  // namespace
}  // namespace korvane::corvat::network::texts
