#include "tcpip/socket/tcp/delivery/group_report.hpp"

#include "platform/logging/logger.hpp"

#include <optional>
#include <string>

namespace korvane::tcpip::socket::tcp::delivery {
namespace {

namespace logging = platform::logging;

logging::Field optional_field(std::string_view key, const std::optional<std::uint64_t>& value) {
    return logging::Field{key, value ? std::to_string(*value) : std::string("none")};
}

}  // namespace

std::vector<logging::Field> group_report_fields(const DeliveryCounters& c) {
    return {
        logging::field("delivered_bytes", c.delivered_bytes),
        logging::field("retransmitted_payload_bytes", c.retransmitted_payload_bytes),
        logging::field("fast_retransmit_transitions", c.fast_retransmit_transitions),
        logging::field("timeout_retransmit_transitions", c.timeout_retransmit_transitions),
        logging::field("fast_retransmitted_payload_bytes", c.fast_retransmitted_payload_bytes),
        logging::field("timeout_retransmitted_payload_bytes", c.timeout_retransmitted_payload_bytes),
        logging::field("unclassified_retransmitted_payload_bytes", c.unclassified_retransmitted_payload_bytes),
        optional_field("timeout_selected_rto_last_micros", c.timeout_selected_rto_last_micros),
        optional_field("timeout_selected_rto_min_micros", c.timeout_selected_rto_min_micros),
        optional_field("timeout_selected_rto_max_micros", c.timeout_selected_rto_max_micros),
        logging::field("timeout_dispatch_overdue_max_micros", c.timeout_dispatch_overdue_max_micros),
        logging::field("dsack_reports", c.dsack_reports),
        logging::field("dsack_reported_bytes", c.dsack_reported_bytes),
        logging::field("recovery_counters_saturated", c.recovery_counters_saturated),
        logging::field("original_outstanding_bytes", c.original_outstanding_bytes),
        logging::field("bytes_per_second", c.bytes_per_second),
        optional_field("propagation_rtt_micros", c.propagation_rtt_micros),
        logging::field("target_bytes", c.target_bytes),
    };
}

void log_group_stopped(const GroupSnapshot& snapshot) {
    if (logging::enabled(kDeliveryTarget, logging::Level::info)) {
        logging::dispatch(logging::Event{kDeliveryTarget, logging::Level::info, kGroupStopped,
                                         group_report_fields(snapshot.counters)});
    }
}

}  // namespace korvane::tcpip::socket::tcp::delivery
