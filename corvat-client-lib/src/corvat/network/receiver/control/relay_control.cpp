#include "corvat/network/receiver/control/relay_control.hpp"

#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>

#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "corvat/network/peer_sessions/peer_session_response.hpp"
#include "corvat/network/receiver/control/relay_notices.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/circuit/verification_response.hpp"
#include "relay/session/authenticated_peer.hpp"

namespace korvane::corvat::network::receiver {
namespace {

using relay::wire::VerifiedSignedEnvelope;

std::optional<std::string> connected_relay_identity(const connection::RelayConnection& relay_connection) {
    const auto& cell = relay_connection.channel_view.relay_identity;
    if (!cell) return std::nullopt;
    auto identity = connection::read_relay_identity(*cell);
    if (identity && identity->empty()) return std::nullopt;
    return identity;
}

void dispatch_peer_session_control(std::span<const std::uint8_t> frame, const relay::wire::EnvelopeView& envelope,
                                   const std::shared_ptr<NetworkManager>& manager,
                                   const connection::RelayConnection& relay_connection) {
    NetworkManager& m = *manager;
    if (!envelope.target) {
        post_network_event(m, "SESSION DROP: control target is missing");
        return;
    }
    const std::string target(*envelope.target);
    const auto delivery = relay_identity_delivery_view(m, relay_connection, target);
    if (!delivery) {
        post_network_event(m, "SESSION DROP: control target is not registered");
        return;
    }
    bool current = false;
    m.identities.visit(target, [&](const LocalIdentityEntry& entry) {
        current = entry.peer_sessions == delivery->view.peer_sessions;
    });
    if (!current) {
        post_network_event(m, "SESSION DROP: control identity changed");
        return;
    }
    auto control = relay::session::verify_peer_control_envelope(frame);
    if (!control) {
        post_network_event(m,
                           fmt::format("SESSION DROP: control rejected: {}", relay::session::message(control.error())));
        return;
    }
    const std::string sender = control->sender.text();
    const auto access = delivery->access_control ? delivery->access_control : m.access_control;
    auto opened = client::receive_peer_session_control(identity_receiving_context(*delivery), *control, *access);
    if (!opened) {
        post_network_event(m, fmt::format("SESSION DROP: control rejected: {}", client::to_string(opened.error())));
        return;
    }
    if (!*opened) {
        record_peer_contact(m, target, sender);
        return;
    }
    if (!peer_sessions::spawn_peer_session_response(manager, target, delivery->view.peer_sessions, std::move(**opened),
                                                    sender))
        post_network_event(m, "SESSION DROP: response capacity exhausted");
}

std::optional<relay::api::BandwidthAssignmentRecord> installed_assignment(const connection::RelayIdentityView& view) {
    if (!view.channel || !view.channel->bandwidth) return std::nullopt;
    const auto& bandwidth = *view.channel->bandwidth;
    const std::lock_guard guard(bandwidth.state_lock);
    return bandwidth.installed;
}

void dispatch_bandwidth_update(const relay::wire::EnvelopeView& envelope, const std::string& sender,
                               const std::optional<std::string>& relay, std::span<const std::uint8_t> frame,
                               NetworkManager& manager, const connection::RelayConnection& relay_connection) {
    std::optional<connection::RelayIdentityView> view;
    if (envelope.target) view = relay_identity_view(manager, relay_connection, *envelope.target);
    const bool origin_valid = relay && *relay == sender && !envelope.ttl && !envelope.circuit_hop &&
                              !envelope.circuit_proof && view && view->channel && view->channel->bandwidth;
    if (!origin_valid) {
        post_network_event(manager, "SECURITY: invalid relay bandwidth update origin or target");
        return;
    }
    const auto before = installed_assignment(*view);
    if (auto applied = relay::circuit::apply_relay_bandwidth_update(*view->channel->bandwidth, frame); !applied) {
        post_network_event(manager,
                           fmt::format("SECURITY: rejected relay bandwidth update: {}", applied.error().message()));
        return;
    }
    const auto after = installed_assignment(*view);
    if (!before && !after) return;
    if (before == after) return;
    if (auto published = publish_bandwidth_assignment(manager, *envelope.target, *view); !published) {
        post_network_event(
            manager, fmt::format("Authenticated bandwidth state unavailable: {}", texts::to_string(published.error())));
    }
}

}  // namespace

client::SessionReceivingContext identity_receiving_context(const RelayIdentityDelivery& delivery) {
    const auto& view = delivery.view;
    client::SessionReceivingContext context;
    context.identity = view.identity;
    context.identity_text = view.channel_identity;
    context.recipient_stage = {relay::session::RecipientStage::Recipient{view.channel_identity}};
    context.peer_sessions = view.peer_sessions;
    // Shares the manager's ownership: the policy is set once, when the
    // manager is made.
    context.pow_policy =
        std::shared_ptr<const client::IdentityPowPolicy>(view.circuits, &view.circuits->identity_difficulty_policy);
    if (view.channel) context.download_pacing = view.channel->download_pacing;
    return context;
}

bool dispatch_relay_control(const VerifiedSignedEnvelope& packet, std::span<const std::uint8_t> frame,
                            const std::shared_ptr<NetworkManager>& manager,
                            const connection::RelayConnection& relay_connection) {
    const relay::wire::EnvelopeView& envelope = packet.envelope;
    if (!envelope.cmd) return false;
    const std::uint16_t command = *envelope.cmd;
    if (command == kPeerSessionControlCommand) {
        dispatch_peer_session_control(frame, envelope, manager, relay_connection);
        return true;
    }
    const bool notice = notice_kind(command).has_value();
    if (command != kBandwidthUpdateCommand && command != kCircuitVerificationResponseCommand && !notice) return false;

    NetworkManager& m = *manager;
    const std::string sender = packet.signer.text();
    if (!relay::access_control::is_identity_allowed(*m.access_control, sender)) {
        post_network_event(m, "SECURITY: sender denied by access policy");
        return true;
    }
    const std::optional<std::string> relay = connected_relay_identity(relay_connection);

    if (command == kBandwidthUpdateCommand) {
        dispatch_bandwidth_update(envelope, sender, relay, frame, m, relay_connection);
        return true;
    }
    if (command == kCircuitVerificationResponseCommand) {
        if (!envelope.circuit_proof || !relay::circuit::accept_circuit_verification_response(*m.circuits, envelope.data,
                                                                                             *envelope.circuit_proof)) {
            post_network_event(m, "SECURITY: rejected circuit verification response");
        } else {
            post_network_event(m, fmt::format("Relay DISCOVERY: endpoint-authenticated circuit verification from {}",
                                              texts::short_text_prefix(sender)));
        }
        return true;
    }
    const NoticeSource source{
        .signer = sender,
        .relay = relay,
        .routed = envelope.target.has_value() || envelope.ttl.has_value() || envelope.circuit_hop.has_value() ||
                  envelope.circuit_proof.has_value(),
    };
    return handle_relay_notice(command, envelope.data, source, manager);
}

}  // namespace korvane::corvat::network::receiver
