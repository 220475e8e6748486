// The end of a controller's VPN run on the status hub and in the log: a
// table of run results with and without a requested stop.
#include <gtest/gtest.h>

#include "mesh_vpn/service/controller/vpn_run_end.hpp"
#include "platform/logging/test_sink.hpp"

namespace {

using namespace korvane::mesh_vpn;
using errors::HomeAccessDenial;
using errors::HomeAdmissionRefusal;
using errors::HostForwardingError;
using errors::ServiceError;
using korvane::platform::logging::Level;
using korvane::platform::logging::TestSink;
using service::controller::kControllerLogTarget;
using service::controller::report_vpn_run_end;

using RunResult = std::expected<void, ServiceError>;

RunResult failed(ServiceError error) {
    return std::unexpected(std::move(error));
}

// One row of the table: what the run returned and whether a stop had been requested, then what the
// hub and the log must hold afterwards. In these rows phase 0 goes with the text "Stopped" and
// phase 4 with the text of an error.
struct RunEndCase {
    const char* name;
    bool stop_requested;
    RunResult result;
    std::uint8_t phase;
    std::string text;
    std::optional<HomeAdmissionRefusal> refusal;
    std::string event;  // empty: nothing logged
    // Read only when an event is expected. The default fits the rows that log a failure, so just
    // the two rows that expect a warning name a level.
    Level level = Level::error;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, in
// place of a dump of the struct's bytes.
void PrintTo(const RunEndCase& c, std::ostream* os) {
    *os << c.name;
}

class RunEnd : public testing::TestWithParam<RunEndCase> {};

TEST_P(RunEnd, StatusAndLogOfTheEnd) {
    const auto& c = GetParam();
    TestSink sink;
    auto hub = telemetry::new_status_hub();
    int notified = 0;
    telemetry::set_status_observer(*hub, [&] { ++notified; });
    // Starts the count afresh, so that a call made while the observer was being registered cannot
    // be taken for the one that the report must cause.
    notified = 0;

    report_vpn_run_end(*hub, c.stop_requested, c.result);

    const auto status = telemetry::read_status_snapshot(*hub);
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.status_text, c.text);
    EXPECT_EQ(status.refusal.has_value(), c.refusal.has_value());
    // Both sides are checked before either is dereferenced: when just one holds a refusal, the
    // expectation above has already failed the test, and reading the empty one would be undefined.
    if (status.refusal && c.refusal) {
        EXPECT_EQ(status.refusal->kind(), c.refusal->kind());
        EXPECT_EQ(status.refusal->detail(), c.refusal->detail());
    }
    EXPECT_EQ(notified, 1) << "the window repaints";

    std::vector<korvane::platform::logging::CapturedEvent> events;
    for (auto& event : sink.events())
        if (event.target == kControllerLogTarget) events.push_back(event);
    if (c.event.empty()) {
        EXPECT_TRUE(events.empty());
    } else {
        // Fatal, since the lines below index the first event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, c.event);
        EXPECT_EQ(events[0].level, c.level);
        // Reads the error of the row's own result, so a row that names an event must hold a failed
        // result; error() on a success is undefined.
        EXPECT_EQ(events[0].field("error"), errors::to_string(c.result.error()));
    }
}

const ServiceError kMeshLost{ServiceError::Mesh{"relay connection lost"}};
const ServiceError kRefused{ServiceError::HomeRejected{
    HomeAdmissionRefusal::access_denied(HomeAccessDenial::PolicyPending), "this device is waiting for approval"}};
const ServiceError kCleanup{
    ServiceError::KernelForwarding{HostForwardingError{HostForwardingError::WindowsCleanup{"route left behind"}}}};

// The rows come in pairs that differ in the stop flag. The lost mesh gives phase 4 and an error
// event without a stop, but phase 0 and a warning with one. The forwarding cleanup breaks that
// pattern: with a stop requested it still gives phase 4, its own text and an error event.
INSTANTIATE_TEST_SUITE_P(
    Results, RunEnd,
    testing::Values(RunEndCase{"success", false, RunResult{}, 0, "Stopped", std::nullopt, ""},
                    RunEndCase{"success_after_disconnect", true, RunResult{}, 0, "Stopped", std::nullopt, ""},
                    RunEndCase{"failure_during_stop", true, failed(kMeshLost), 0, "Stopped", std::nullopt,
                               "VPN stopped during cleanup", Level::warn},
                    RunEndCase{"failure", false, failed(kMeshLost), 4, "mesh transport error: relay connection lost",
                               std::nullopt, "VPN failed"},
                    RunEndCase{"home_refusal", false, failed(kRefused), 4,
                               "Home admission refused: this device is waiting for approval",
                               HomeAdmissionRefusal::access_denied(HomeAccessDenial::PolicyPending), "VPN failed"},
                    // A refusal met while disconnecting is no longer news.
                    RunEndCase{"home_refusal_during_stop", true, failed(kRefused), 0, "Stopped", std::nullopt,
                               "VPN stopped during cleanup", Level::warn},
                    // A forwarding cleanup that did not finish is shown even after a stop.
                    RunEndCase{"forwarding_cleanup_during_stop", true, failed(kCleanup), 4,
                               "Windows native forwarding cleanup failed: route left behind", std::nullopt,
                               "Windows native forwarding did not finish cleanup"}),
    [](const testing::TestParamInfo<RunEndCase>& info) { return std::string(info.param.name); });

}  // namespace
