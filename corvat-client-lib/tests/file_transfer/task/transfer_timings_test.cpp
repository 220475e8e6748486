/*
 * Starts from the default timings, applies one row's change and checks whether
 * validate_transfer_timings takes the result. The rows pin two rules: the minimum, initial and
 * maximum resend timeouts must be in ascending order, with equality allowed, and the tested
 * durations may not pass a day. Each boundary has a row on it or just beyond it.
 */
#include "corvat/file_transfer/task/transfer_timings.hpp"

#include <gtest/gtest.h>

namespace korvane::corvat::file_transfer::task {
namespace {

using namespace std::chrono_literals;
using window::FileTransferTimings;

struct TimingsCase {
    const char* name;
    // A plain function pointer is enough because the rows' lambdas capture nothing.
    void (*change)(FileTransferTimings&);
    bool valid;
};

class TransferTimings : public ::testing::TestWithParam<TimingsCase> {};

TEST_P(TransferTimings, AreCheckedForOrderAndRange) {
    // Fresh defaults for each row, so a refusal can come only from that row's change.
    FileTransferTimings timings;
    GetParam().change(timings);
    auto checked = validate_transfer_timings(timings);
    EXPECT_EQ(checked.has_value(), GetParam().valid);
    if (!checked) {
        EXPECT_EQ(checked.error().kind, io::FileTransferErrorKind::InvalidTimings);
    }
}

// Zero is refused for the minimum timeout but accepted for the progress interval. The row with a
// maximum timeout of 86,401 s keeps the ascending order, so it is the day limit of 86,400 s that
// refuses it.
INSTANTIATE_TEST_SUITE_P(
    Rows, TransferTimings,
    ::testing::Values(
        TimingsCase{"sharing_defaults", [](FileTransferTimings&) {}, true},
        TimingsCase{"minimum_timeout_zero", [](FileTransferTimings& t) { t.min_retransmission = 0s; }, false},
        TimingsCase{"minimum_timeout_above_initial_resend",
                    [](FileTransferTimings& t) { t.min_retransmission = t.initial_resend + 1ns; }, false},
        TimingsCase{"minimum_timeout_equal_to_initial_resend",
                    [](FileTransferTimings& t) { t.min_retransmission = t.initial_resend; }, true},
        TimingsCase{"initial_resend_above_maximum_timeout",
                    [](FileTransferTimings& t) { t.initial_resend = t.max_retransmission + 1ns; }, false},
        TimingsCase{"initial_resend_equal_to_maximum_timeout",
                    [](FileTransferTimings& t) { t.initial_resend = t.max_retransmission; }, true},
        TimingsCase{"retention_of_exactly_a_day", [](FileTransferTimings& t) { t.retention = 86'400s; }, true},
        TimingsCase{"retention_a_nanosecond_over_a_day", [](FileTransferTimings& t) { t.retention = 86'400s + 1ns; },
                    false},
        TimingsCase{"maximum_timeout_over_a_day", [](FileTransferTimings& t) { t.max_retransmission = 86'401s; },
                    false},
        TimingsCase{"decision_over_a_day", [](FileTransferTimings& t) { t.decision = 90'000s; }, false},
        TimingsCase{"progress_interval_zero", [](FileTransferTimings& t) { t.progress_interval = 0s; }, true},
        TimingsCase{"negative_delayed_ack", [](FileTransferTimings& t) { t.delayed_ack = -1ms; }, false}),
    [](const ::testing::TestParamInfo<TimingsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::corvat::file_transfer::task
