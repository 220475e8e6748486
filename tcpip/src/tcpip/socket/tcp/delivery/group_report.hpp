// The report a delivery group leaves when its peer is removed: the INFO
// event "TCP delivery group stopped" on `netstack_tarnip::tcp::delivery`
// with the group's counters from the socket driver's last snapshot.
#pragma once

#include "tcpip/socket/tcp/delivery/delivery_group.hpp"

#include "platform/logging/event.hpp"

#include <string_view>
#include <vector>

namespace korvane::tcpip::socket::tcp::delivery {

inline constexpr std::string_view kDeliveryTarget = "netstack_tarnip::tcp::delivery";
inline constexpr std::string_view kGroupStopped = "TCP delivery group stopped";

// The report's fields in their order; an optional without a value is
// written "none".
std::vector<platform::logging::Field> group_report_fields(const DeliveryCounters& counters);

// Logs the report for a snapshot.
void log_group_stopped(const GroupSnapshot& snapshot);

}  // namespace korvane::tcpip::socket::tcp::delivery
