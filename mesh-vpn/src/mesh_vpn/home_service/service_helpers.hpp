// Small operations of the Home service that several parts call: checking a
// flow's Home authorization, the outbound flow key's equality and the CoDel
// step of the outbound queue, the Home service's error texts, the sorted
// address list of the Home network preflight, the Home probe's reading of
// a refusal, the pairing event hand-over, the management result codes, and
// the warning path of a classic VPN gateway that a Home client asks for
// admission. Installing a Home client's authorization is the status hub's
// `install_home_client_authorization`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mesh_vpn/admission/home_authorization_view.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_setup/inventory_error.hpp"
#include "mesh_vpn/management/transport_error.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/vpn_messages/message_bytes.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mpsc.hpp"

namespace korvane::mesh_vpn::home_service {

using platform::records::IpAddress;

inline constexpr std::string_view kHomeServiceLogTarget = "mesh_vpn::home_service";

// ---- Authorization -----------------------------------------------------------

// A Home forwarder flow's check before each step: the authorization's own
// answer, unchanged.
std::expected<void, errors::ServiceError> ensure_home_authorization_current(
    const admission::HomeAuthorizationView& ticket);

// ---- Outbound queue ----------------------------------------------------------

// The key of one flow of the outbound queue.
struct OutboundFlowKey {
    std::shared_ptr<const std::vector<std::uint8_t>> peer_identity;
    std::optional<std::array<std::uint8_t, 16>> identifier;
    IpAddress source;
    IpAddress destination;
    std::optional<std::uint8_t> protocol;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> ports;  // source, destination
    std::uint8_t traffic_class = 0;
};

// True when every field is equal: identity bytes (no identity equals only
// no identity), addresses by family and bytes (an IPv6 scope is not part
// of the key), and the optional fields both absent or both equal.
bool flow_key_equals(const OutboundFlowKey& a, const OutboundFlowKey& b);

// The CoDel state of one flow bucket.
struct CodelBucket {
    std::uint32_t drop_count = 0;
    std::optional<platform::runtime::Instant> next_drop_time;
};

// The control law (RFC 8289, the outbound queue's `codel_control_law`):
// moves the next drop time on by interval / sqrt(max(count, 1)), rounded to
// the nearest nanosecond; a bucket without a next drop time stays as it is.
void advance_codel_drop_time(CodelBucket& bucket, std::chrono::nanoseconds interval);

// ---- Home texts ---------------------------------------------------------------

// The state error "Home DNS forwarding was cancelled".
errors::ServiceError home_dns_forwarding_cancelled_error();

// The configuration error "Home network needs review: " + the finding.
errors::ServiceError home_network_review_error(home_setup::HomeInventoryError finding);

// `first` and `more` in one list, IPv4 before IPv6, then by bytes, each
// address once (an IPv6 scope is not looked at).
std::vector<IpAddress> sorted_address_list(const IpAddress& first, std::span<const IpAddress> more);

// The Home probe's reading of a host's refusal: the three refusals that
// mean "no answer yet" and every other refusal as the Home refusal error.
enum class HomeProbeNoAnswer : std::uint8_t {
    AccessDenied,  // with detail 0: no reason, or DeviceNotAllowed
    ReconnectRequired,
    PasswordRequired,
};
std::expected<HomeProbeNoAnswer, errors::ServiceError> home_probe_outcome(errors::ServiceError::HomeRejected rejection);

inline constexpr std::string_view kPairingConsumerUnavailableText = "pairing event consumer unavailable";

// Puts the event into the pairing view's bounded queue without waiting; a
// full or closed queue drops it and gives the protocol error "pairing event
// consumer unavailable".
template <class Event>
std::expected<void, errors::ServiceError> hand_over_pairing_event(platform::runtime::mpsc::Sender<Event>& queue,
                                                                  Event event) {
    if (queue.try_send(std::move(event))) return {};
    return errors::protocol_error(std::string(kPairingConsumerUnavailableText));
}

// ---- Management ---------------------------------------------------------------

// The state error "VPN management failure: " + the code in decimal.
errors::ServiceError management_failure_error(std::uint32_t code);

// The result byte a management answer carries for a transport error.
std::uint8_t management_result_code(management::ManagementTransportError error);

// ---- Classic gateway refusal --------------------------------------------------

inline constexpr std::string_view kNotKorvaneHostText =
    "This VPN gateway is not a Korvane host. Korvane apps cannot connect to it.";
inline constexpr std::uint8_t kRefusalAdmissionLane = 3;

// Hands a control message for the requesting peer to an admission lane:
// true when the lane was free and took it (the service loop's
// `hand_to_admission_lane` over its lanes).
using AdmissionLaneHandOver = std::function<bool(std::uint8_t lane, vpn_messages::Bytes message)>;

// A classic VPN gateway's answer to a Home admission request from `sender`:
// marks activity on the hub (at most one notification per 250 ms), logs the
// warning "Korvane admission refused by a VPN gateway", hands the refusal
// to admission lane 3 and marks activity again; gives the hand-over's
// result. `hub` may be null.
bool admission_refused_by_gateway_event(telemetry::StatusHub* hub, std::string_view sender,
                                        const AdmissionLaneHandOver& hand_over);

}  // namespace korvane::mesh_vpn::home_service
