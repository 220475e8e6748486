#include "mesh_vpn/home_service/service_helpers.hpp"

#include <algorithm>
#include <string>

#include "mesh_vpn/service/queue/codel.hpp"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::home_service {

namespace {

using errors::ServiceError;
namespace logging = platform::logging;

// Family first (IPv4 before IPv6), then the address bytes.
struct AddressKey {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    friend auto operator<=>(const AddressKey&, const AddressKey&) = default;
};

AddressKey key_of(const IpAddress& address) {
    AddressKey key{address.is_v6(), {}};
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    } else {
        key.bytes = address.to_v6().to_bytes();
    }
    return key;
}

bool same_identity(const std::shared_ptr<const std::vector<std::uint8_t>>& a,
                   const std::shared_ptr<const std::vector<std::uint8_t>>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

}  // namespace

std::expected<void, ServiceError> ensure_home_authorization_current(const admission::HomeAuthorizationView& ticket) {
    return ticket.check_current();
}

bool flow_key_equals(const OutboundFlowKey& a, const OutboundFlowKey& b) {
    return a.traffic_class == b.traffic_class && a.protocol == b.protocol && a.ports == b.ports &&
           a.identifier == b.identifier && key_of(a.source) == key_of(b.source) &&
           key_of(a.destination) == key_of(b.destination) && same_identity(a.peer_identity, b.peer_identity);
}

void advance_codel_drop_time(CodelBucket& bucket, std::chrono::nanoseconds interval) {
    if (!bucket.next_drop_time) return;
    bucket.next_drop_time = service::queue::codel_control_law(
        *bucket.next_drop_time, bucket.drop_count, std::chrono::duration_cast<platform::runtime::Duration>(interval));
}

ServiceError home_dns_forwarding_cancelled_error() {
    return ServiceError{ServiceError::State{"Home DNS forwarding was cancelled"}};
}

ServiceError home_network_review_error(home_setup::HomeInventoryError finding) {
    std::string text = "Home network needs review: ";
    home_setup::home_inventory_error_display(finding, text);
    return ServiceError{ServiceError::Config{std::move(text)}};
}

std::vector<IpAddress> sorted_address_list(const IpAddress& first, std::span<const IpAddress> more) {
    std::vector<IpAddress> list;
    list.reserve(more.size() + 1);
    list.push_back(first);
    list.insert(list.end(), more.begin(), more.end());
    std::sort(list.begin(), list.end(), [](const IpAddress& a, const IpAddress& b) { return key_of(a) < key_of(b); });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const IpAddress& a, const IpAddress& b) { return key_of(a) == key_of(b); }),
               list.end());
    return list;
}

std::expected<HomeProbeNoAnswer, ServiceError> home_probe_outcome(ServiceError::HomeRejected rejection) {
    using Kind = errors::HomeRefusalKind;
    switch (rejection.reason.kind()) {
        case Kind::AccessDenied:
            // Detail 0: no reason given, or a device the host does not know.
            if (rejection.reason.detail_byte() == 0) return HomeProbeNoAnswer::AccessDenied;
            break;
        case Kind::ReconnectRequired: return HomeProbeNoAnswer::ReconnectRequired;
        case Kind::PasswordRequired: return HomeProbeNoAnswer::PasswordRequired;
        default: break;
    }
    return std::unexpected(ServiceError{std::move(rejection)});
}

ServiceError management_failure_error(std::uint32_t code) {
    return ServiceError{ServiceError::State{"VPN management failure: " + std::to_string(code)}};
}

std::uint8_t management_result_code(management::ManagementTransportError error) {
    // By the error's kind in declaration order.
    static constexpr std::array<std::uint8_t, 19> kCodes{8, 9, 10, 8, 8, 8, 8, 2, 0, 1, 11, 13, 8, 8, 8, 8, 8, 8, 16};
    const auto index = static_cast<std::size_t>(error.kind);
    return index < kCodes.size() ? kCodes[index] : 8;
}

bool admission_refused_by_gateway_event(telemetry::StatusHub* hub, std::string_view sender,
                                        const AdmissionLaneHandOver& hand_over) {
    if (hub) telemetry::notify_status_observers_throttled(*hub);
    KLOG_WARN(kHomeServiceLogTarget, "Korvane admission refused by a VPN gateway", logging::field("sender", sender));
    auto refusal = vpn_messages::encode_vpn_admission_refusal(kNotKorvaneHostText);
    const bool handed = refusal && hand_over(kRefusalAdmissionLane, std::move(*refusal));
    if (hub) telemetry::notify_status_observers_throttled(*hub);
    return handed;
}

}  // namespace korvane::mesh_vpn::home_service
