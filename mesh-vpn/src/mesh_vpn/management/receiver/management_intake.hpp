// The intake of signed management records on a Home host. The mesh side
// puts each record that arrives, with the identity text of the peer it came
// from, on a bounded channel; the management host's loop waits with
// `next_management_event` for that channel, its shutdown signal and the
// deadline of the update in progress, and every record passes
// `validate_incoming` before the host acts on it. The checks run in a fixed
// order and stop at the first failure, so a refusal names its first
// reason, and nothing of a refused record reaches the host's state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/transport_error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::management {

// One record as the relay delivered it: the sender's 43-character identity
// text and the record bytes.
struct IncomingManagementMessage {
    std::string sender;
    std::vector<std::uint8_t> record;
};

// A record that passed every check, with the sender's identity and its
// administrator entry; `manifest` is the checked nested manifest of a
// BeginUpdate.
struct AcceptedManagementRequest {
    VerifiedManagementRecord record;
    Bytes32 sender{};
    config::ManagementAdministrator administrator;
    std::optional<ArtifactManifestRecord> manifest = std::nullopt;
};

// The checks, in order: the sender's identity text, the sender in the
// administrator table, the record (size, structure, signature), the request
// domain, the target host, the record's transport and signer identities
// against the sender, and for a BeginUpdate its nested manifest (kind,
// host, transport, payload, and the administrator's own signing identity).
std::expected<AcceptedManagementRequest, ManagementTransportError> validate_incoming(
    const config::ManagementSettings& settings, std::string_view sender, std::span<const std::uint8_t> record);

namespace management_event {
struct Shutdown {};
struct DeadlineElapsed {};
struct Accepted {
    AcceptedManagementRequest request;
};
struct Rejected {
    std::string sender;
    ManagementTransportError error;
};
struct ChannelClosed {};
}  // namespace management_event

using ManagementEvent =
    std::variant<management_event::Shutdown, management_event::DeadlineElapsed, management_event::Accepted,
                 management_event::Rejected, management_event::ChannelClosed>;

// What one wait of the management host's loop looks at. The deadline is
// armed only while a transfer exists (the earlier of its idle and challenge
// deadlines); without one that source is not polled at all.
struct ManagementEventSources {
    const platform::runtime::CancellationToken& shutdown;
    platform::runtime::Clock& clock;
    std::optional<platform::runtime::Instant> transfer_deadline;
    platform::runtime::mpsc::Receiver<IncomingManagementMessage>& incoming;
    const config::ManagementSettings& settings;
};

// Starts each wait from a uniformly random source and goes round, so no
// ready source can starve another.
platform::runtime::Task<ManagementEvent> next_management_event(ManagementEventSources sources);

}  // namespace korvane::mesh_vpn::management
