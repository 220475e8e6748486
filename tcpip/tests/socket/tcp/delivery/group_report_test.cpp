// The report a group leaves: one INFO event on the delivery target with
// every counter of the snapshot, in the report's order.
#include "tcpip/socket/tcp/delivery/group_report.hpp"

#include "platform/logging/test_sink.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::socket::tcp::delivery {
namespace {

TEST(DeliveryGroupReport, CarriesTheCountersInOrder) {
    platform::logging::TestSink sink;
    GroupSnapshot snapshot;
    DeliveryCounters& c = snapshot.counters;
    c.delivered_bytes = 1;
    c.retransmitted_payload_bytes = 2;
    c.fast_retransmit_transitions = 3;
    c.timeout_retransmit_transitions = 4;
    c.fast_retransmitted_payload_bytes = 5;
    c.timeout_retransmitted_payload_bytes = 6;
    c.unclassified_retransmitted_payload_bytes = 7;
    c.timeout_selected_rto_last_micros = 8;
    c.timeout_selected_rto_min_micros = 9;
    c.timeout_dispatch_overdue_max_micros = 11;
    c.dsack_reports = 12;
    c.dsack_reported_bytes = 13;
    c.recovery_counters_saturated = true;
    c.original_outstanding_bytes = 15;
    c.bytes_per_second = 16;
    c.target_bytes = 18;
    log_group_stopped(snapshot);

    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "netstack_tarnip::tcp::delivery");
    EXPECT_EQ(events[0].level, platform::logging::Level::info);
    EXPECT_EQ(events[0].message, "TCP delivery group stopped");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"delivered_bytes", "1"},
        {"retransmitted_payload_bytes", "2"},
        {"fast_retransmit_transitions", "3"},
        {"timeout_retransmit_transitions", "4"},
        {"fast_retransmitted_payload_bytes", "5"},
        {"timeout_retransmitted_payload_bytes", "6"},
        {"unclassified_retransmitted_payload_bytes", "7"},
        {"timeout_selected_rto_last_micros", "8"},
        {"timeout_selected_rto_min_micros", "9"},
        {"timeout_selected_rto_max_micros", "none"},
        {"timeout_dispatch_overdue_max_micros", "11"},
        {"dsack_reports", "12"},
        {"dsack_reported_bytes", "13"},
        {"recovery_counters_saturated", "true"},
        {"original_outstanding_bytes", "15"},
        {"bytes_per_second", "16"},
        {"propagation_rtt_micros", "none"},
        {"target_bytes", "18"},
    };
    EXPECT_EQ(events[0].fields, expected);
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp::delivery
