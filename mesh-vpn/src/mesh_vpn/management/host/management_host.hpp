// The management host of a Home host (`run_management_host`): the
// long-lived task that answers its administrators' signed management
// records. At start it clears what an interrupted update left in the
// staging folder and the inbox, and when the external updater waits for
// it, confirms with a signed health receipt that the freshly installed
// executable runs. Then it waits, one event at a time, for a request, the
// end of the service or the deadline of the update in progress. Every
// record is checked again against the host and its administrators, passes
// the sender's management session (replays and stale boots are refused, an
// exact repeat is answered from the cache), is handled, and its answer is
// signed and sent within 10 seconds; an answer not sent by then is dropped,
// logged and not kept in the cache. A shutdown while the update is handed
// to the updater keeps its staged files; every other end removes them.
//
// The task owns all management state in memory; a restarted host has no
// sessions, no transfer and no outcome.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/management/host/context/management_host_context.hpp"
#include "mesh_vpn/management/receiver/management_answer.hpp"
#include "mesh_vpn/management/receiver/management_intake.hpp"
#include "mesh_vpn/management/transport_error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::management {

inline constexpr std::string_view kManagementReceiverClosedText = "management receiver closed";
inline constexpr std::string_view kManagementFailurePrefix = "VPN management failure: ";

struct ManagementHostRun {
    ManagementHostContext context;
    // Filled by the relay side's management channel.
    platform::runtime::mpsc::Receiver<IncomingManagementMessage> requests;
    std::shared_ptr<ManagementAnswerTransport> transport;
    platform::runtime::CancellationToken shutdown;
};

// Success after a shutdown; otherwise the failure that ended the task
// (State errors: "VPN management failure: " and the rejection's name, the
// underlying error's text, or "management receiver closed").
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_management_host(ManagementHostRun run);

// One accepted request, by payload; answer payloads and manifests sent as
// requests are Malformed.
platform::runtime::Task<ManagementResponse> handle_management_request(ManagementHostContext& context,
                                                                      const AcceptedManagementRequest& request,
                                                                      const Bytes32& boot_nonce);

// The rejection code a refused record is answered with.
ManagementRejection rejection_of_transport_error(const ManagementTransportError& error);

// A State error carrying the error's own text.
errors::ServiceError transport_error_to_service_error(const ManagementTransportError& error);

}  // namespace korvane::mesh_vpn::management
