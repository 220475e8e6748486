// The activity budget: 32 lines per 60-second window, the held-back count
// reported by the first line of a later window, on a manual clock.
#include "mesh_vpn/pairing/activity_log/pairing_activity_log.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/logging/test_sink.hpp"
#include "support/test_identities.hpp"

namespace korvane::mesh_vpn::pairing::activity_log {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Writes lines through the activity log on a manual clock and reads them back from a log sink,
// then checks the window arithmetic alone on hand-built window states. The second part passes
// instants straight to admit_pairing_activity_line, which updates the window in place, so each
// call there depends on the calls before it.
constexpr std::string_view kSuppressedReport = "Home pairing activity lines were suppressed";
constexpr std::string_view kHeldBack = "Home pairing activity line suppressed";
constexpr std::string_view kArrived = "Home pairing request arrived";

TEST(PairingActivityLogTest, FortyLinesInOneWindowGiveThirtyTwoAndTheReportComesWithTheNextWindow) {
    platform::logging::TestSink log;
    auto clock = rt::ManualClock::create();
    PairingActivityLog activity(clock);
    const auto sender = test_support::identity_text_of_seed(0x42);
    ASSERT_EQ(sender.size(), 43u);

    // 40 writes at 20 ms steps cover 800 ms, so all of them fall into one window: 32 are written
    // and 8 are held back.
    for (int i = 0; i < 40; ++i) {
        activity.write(sender, {PairingActivityLine::Arrived{}});
        clock->advance(20ms);
    }
    EXPECT_EQ(log.count(kPairingActivityLogTarget, kArrived), 32u);
    EXPECT_EQ(log.count(kPairingActivityLogTarget, kHeldBack), 8u);
    EXPECT_EQ(log.count(kPairingActivityLogTarget, kSuppressedReport), 0u);
    const auto events = log.events();
    // Of the 43 characters, the first 14 and the last 8 (43 - 35) remain around the ellipsis.
    EXPECT_EQ(events.front().field("client"), sender.substr(0, 14) + "…" + sender.substr(35));
    EXPECT_EQ(events.back().level, platform::logging::Level::debug);

    log.clear();
    // The loop already used 800 ms, so this step of 60.2 s lands 61 s after the first write.
    clock->advance(61s - 40 * 20ms);
    activity.write(sender, {PairingActivityLine::Dropped{"secure session ended before the answer"}});
    const auto next = log.events();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].message, kSuppressedReport);
    EXPECT_EQ(next[0].level, platform::logging::Level::info);
    EXPECT_EQ(next[0].field("suppressed"), "8");
    EXPECT_EQ(next[0].field("window_seconds"), "60");
    EXPECT_EQ(next[1].message, "Home pairing request dropped");
    EXPECT_EQ(next[1].field("reason"), "secure session ended before the answer");

    // A window that held nothing back ends silently.
    log.clear();
    clock->advance(60s);
    activity.write("short", {PairingActivityLine::Answered{"begin", "challenge"}});
    // One event means no report line came first, since the previous window held nothing back.
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events()[0].field("client"), "short");
    EXPECT_EQ(log.events()[0].field("answer"), "challenge");
}

TEST(PairingActivityLogTest, WindowEdgesAndSaturation) {
    const auto start = rt::Instant{} + 1h;
    PairingActivityWindow window{start, 32, 0};
    EXPECT_FALSE(admit_pairing_activity_line(window, start + 59'900ms).allowed);
    EXPECT_EQ(window.suppressed, 1u);
    // A clock that reads earlier than the start counts as no time passed.
    EXPECT_FALSE(admit_pairing_activity_line(window, start - 5s).allowed);

    auto at_sixty = admit_pairing_activity_line(window, start + 60s);
    EXPECT_TRUE(at_sixty.allowed);
    // The two refusals are the one at 59.9 s and the one before the start.
    EXPECT_EQ(at_sixty.ended_window_suppressed, 2u);
    EXPECT_EQ(window.window_start, start + 60s);
    // The admitted line counts against the new window itself.
    EXPECT_EQ(window.count, 1u);
    EXPECT_EQ(window.suppressed, 0u);

    PairingActivityWindow full{start, 32, std::numeric_limits<std::uint32_t>::max()};
    EXPECT_FALSE(admit_pairing_activity_line(full, start + 1s).allowed);
    // The count stays at its maximum; a plain increment would wrap it to 0 and lose the report.
    EXPECT_EQ(full.suppressed, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace korvane::mesh_vpn::pairing::activity_log
