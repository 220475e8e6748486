#include "mesh_vpn/management/host/management_host.hpp"

#include <string>
#include <utility>

#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/management/host_info/host_info.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "mesh_vpn/management/update/update_requests.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/identity_key.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::management {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;
using platform::logging::field;
using Kind = ManagementTransportError::Kind;
using HostResult = std::expected<void, ServiceError>;

constexpr std::string_view kRejectedText = "management request rejected";
constexpr std::string_view kResponseFailedText = "management response failed";
constexpr std::string_view kResponseDeadlineText = "management response deadline elapsed";

std::unexpected<ServiceError> state_failure(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

std::unexpected<ServiceError> rejection_failure(ManagementRejection code) {
    return state_failure(std::string(kManagementFailurePrefix) + std::string(debug_form(code)));
}

std::string sender_text(const Bytes32& sender) {
    return identity::shorten_display_text(relay::crypto::identity_text(sender));
}

void log_rejected(const Bytes32& sender, const std::string& error) {
    KLOG_WARN(kManagementHostLogTarget, kRejectedText, field("sender", sender_text(sender)), field("error", error));
}

// What was left of an interrupted transfer, and a half-written inbox record.
rt::Task<HostResult> remove_leftovers(const ManagementHostContext& context) {
    const std::filesystem::path leftovers[] = {context.update_dir / apply::kUpdateArchiveName,
                                               context.update_dir / apply::kCandidateName,
                                               context.env.updater.inbox / updater_ipc::kPendingFileName};
    for (const auto& path : leftovers) {
        auto removing = apply::remove_file_if_present(path);
        if (auto removed = co_await std::move(removing); !removed) co_return rejection_failure(removed.error());
    }
    co_return HostResult{};
}

// When the updater has just installed this executable and waits for it to
// show that it runs: a signed receipt of its digest and version.
rt::Task<HostResult> confirm_health(const ManagementHostContext& context) {
    auto reading = read_updater_status_at(context.env.updater);
    auto read = co_await std::move(reading);
    const auto* status = read ? std::get_if<lifecycle::RootStatus>(&*read) : nullptr;
    if (status == nullptr || status->state != 3 || !status->transfer_id || !status->health_nonce)
        co_return HostResult{};
    auto hashing = apply::on_blocking_pool(context.env.hash_executable);
    auto digest = co_await std::move(hashing);
    if (!digest) co_return rejection_failure(digest.error());
    const auto version = parse_release_version(context.env.own_version);
    if (!version) co_return state_failure(to_string(ManagementTransportError{Kind::InvalidReleaseVersion, {}}));
    auto receipt = sign_host_health_receipt(*status->transfer_id, context.host.settings.host_identity,
                                            *status->health_nonce, *digest, *version, context.host.device_identity);
    if (!receipt) co_return state_failure(to_string(receipt.error()));
    auto writing = rt::spawn_blocking([record = std::move(*receipt), inbox = context.env.updater.inbox] {
        return updater_ipc::write_health_receipt(record, inbox);
    });
    auto written = co_await writing.join();
    if (!written) co_return state_failure("health receipt write failed");
    if (!*written) co_return state_failure(errors::to_string(written->error()));
    co_return HostResult{};
}

// Takes the transfer out; its staged files stay only when it was handed to
// the updater, which still needs them.
rt::Task<apply::StagingResult<void>> end_transfer_at_stop(ManagementHostContext& context) {
    if (!context.transfer) co_return apply::StagingResult<void>{};
    UpdateTransfer transfer = std::move(*context.transfer);
    context.transfer.reset();
    transfer.archive.reset();
    if (transfer.state == UpdateState::ApplyRequested) co_return apply::StagingResult<void>{};
    auto removing = apply::remove_staged_files(transfer.update_dir);
    co_return co_await std::move(removing);
}

// How the task ends, after a shutdown or a lost request channel.
rt::Task<HostResult> finish_host(ManagementHostContext& context, std::optional<ServiceError> failure) {
    auto ending = end_transfer_at_stop(context);
    auto ended = co_await std::move(ending);
    if (failure) co_return std::unexpected(std::move(*failure));
    if (!ended) co_return rejection_failure(ended.error());
    co_return HostResult{};
}

// The identity checks a record passes again before anything of it is used.
std::expected<void, ManagementTransportError> check_record(const ManagementHostContext& context,
                                                           const AcceptedManagementRequest& request) {
    const auto& body = request.record.request;
    const auto& settings = context.host.settings;
    if (body.domain != ManagementDomain::SignedCommand)
        return std::unexpected(ManagementTransportError{Kind::InvalidDomain, {}});
    if (body.host_identity != settings.host_identity)
        return std::unexpected(ManagementTransportError{Kind::WrongTarget, {}});
    if (body.transport_identity != request.sender || request.record.signer_identity != request.sender ||
        !settings.by_transport.contains(request.sender))
        return std::unexpected(ManagementTransportError{Kind::UnauthorizedTransport, {}});
    return {};
}

// Sends one answer under the send limit. A send that misses it is
// abandoned, and the answer is not kept for a repeat of the request.
rt::Task<void> send_answer(ManagementHostRun& run, const AcceptedManagementRequest& request, const Bytes32& boot_nonce,
                           std::vector<std::uint8_t> answer, bool cached) {
    ManagementHostContext& context = run.context;
    auto sending = send_management_response(*run.transport, context.host.settings.host_identity, request, boot_nonce,
                                            std::move(answer));
    auto limited = rt::timeout(*context.env.clock, context.env.answer_limit, std::move(sending));
    auto sent = co_await std::move(limited);
    if (!sent) {
        KLOG_WARN(kManagementHostLogTarget, kResponseDeadlineText, field("error", std::string(rt::Elapsed::message())));
        if (cached) forget_session_answer(context.sessions, request.record);
        co_return;
    }
    if (!*sent) KLOG_WARN(kManagementHostLogTarget, kResponseFailedText, field("error", sent->error()));
}

rt::Task<void> answer_refusal(ManagementHostRun& run, const AcceptedManagementRequest& request,
                              const ManagementTransportError& error) {
    ManagementHostContext& context = run.context;
    const auto nonce = session_boot_nonce(context.sessions, request.sender);
    if (!nonce) {
        log_rejected(request.sender, to_string(error));
        co_return;
    }
    const auto code = static_cast<std::uint8_t>(static_cast<std::uint8_t>(rejection_of_transport_error(error)) + 1);
    auto signed_answer = sign_management_response(context.host, request.record.request, payload::Reject{code}, *nonce);
    if (!signed_answer) {
        log_rejected(request.sender, to_string(signed_answer.error()));
        co_return;
    }
    auto sending = send_answer(run, request, *nonce, std::move(*signed_answer), false);
    co_await std::move(sending);
}

rt::Task<void> serve_record(ManagementHostRun& run, const AcceptedManagementRequest& request) {
    ManagementHostContext& context = run.context;
    if (auto checked = check_record(context, request); !checked) {
        log_rejected(request.sender, to_string(checked.error()));
        co_return;
    }
    auto decision = check_management_session(context.sessions, request.record);
    if (!decision) {
        auto refusing = answer_refusal(run, request, decision.error());
        co_await std::move(refusing);
        co_return;
    }
    if (auto* resend = std::get_if<SessionResend>(&*decision)) {
        if (auto readable = read_signed_management_record(resend->answer); !readable) {
            log_rejected(request.sender, to_string(readable.error()));
            co_return;
        }
        const auto nonce = session_boot_nonce(context.sessions, request.sender);
        if (!nonce) co_return;
        auto sending = send_answer(run, request, *nonce, std::move(resend->answer), true);
        co_await std::move(sending);
        co_return;
    }
    const Bytes32 boot_nonce = std::get<SessionAccept>(*decision).boot_nonce;
    auto handling = handle_management_request(context, request, boot_nonce);
    ManagementResponse response = co_await std::move(handling);
    ManagementPayloadRecord answer_payload =
        response ? std::move(*response)
                 : ManagementPayloadRecord{
                       payload::Reject{static_cast<std::uint8_t>(static_cast<std::uint8_t>(response.error()) + 1)}};
    auto signed_answer =
        sign_management_response(context.host, request.record.request, std::move(answer_payload), boot_nonce);
    if (!signed_answer) {
        log_rejected(request.sender, to_string(signed_answer.error()));
        co_return;
    }
    if (auto stored = store_session_answer(context.sessions, request.record, *signed_answer); !stored) {
        log_rejected(request.sender, to_string(stored.error()));
        co_return;
    }
    auto sending = send_answer(run, request, boot_nonce, std::move(*signed_answer), true);
    co_await std::move(sending);
}

}  // namespace

ManagementRejection rejection_of_transport_error(const ManagementTransportError& error) {
    using R = ManagementRejection;
    switch (error.kind) {
        case Kind::Oversized: return R::Oversized;
        case Kind::InvalidSignature: return R::InvalidSignature;
        case Kind::WrongTarget: return R::WrongTarget;
        case Kind::UnauthorizedTransport: return R::UnauthorizedTransport;
        case Kind::UnauthorizedSigner: return R::UnauthorizedSigner;
        case Kind::StaleBoot: return R::StaleBoot;
        case Kind::ReplayRejected: return R::ReplayRejected;
        case Kind::Busy: return R::Busy;
        default: return R::Malformed;
    }
}

ServiceError transport_error_to_service_error(const ManagementTransportError& error) {
    return ServiceError{ServiceError::State{to_string(error)}};
}

rt::Task<ManagementResponse> handle_management_request(ManagementHostContext& context,
                                                       const AcceptedManagementRequest& request,
                                                       const Bytes32& boot_nonce) {
    const Bytes32& sender = request.sender;
    const auto& body = request.record.request.payload;
    if (std::holds_alternative<payload::InfoRequest>(body)) {
        auto answering = answer_host_info(context);
        co_return co_await std::move(answering);
    }
    if (std::holds_alternative<payload::BeginUpdate>(body)) {
        auto beginning = begin_update(context, request, boot_nonce);
        co_return co_await std::move(beginning);
    }
    if (const auto* resume = std::get_if<payload::ResumeUpdate>(&body))
        co_return resume_update(context, sender, resume->transfer);
    if (const auto* chunk = std::get_if<payload::ArtifactChunk>(&body)) {
        auto appending = artifact_chunk(context, sender, chunk->chunk);
        co_return co_await std::move(appending);
    }
    if (const auto* commit = std::get_if<payload::CommitUpdate>(&body)) {
        auto committing = commit_update(context, sender, commit->transfer);
        co_return co_await std::move(committing);
    }
    if (const auto* abort = std::get_if<payload::AbortUpdate>(&body)) {
        auto aborting = abort_update(context, sender, abort->transfer);
        co_return co_await std::move(aborting);
    }
    co_return std::unexpected(ManagementRejection::Malformed);
}

rt::Task<HostResult> run_management_host(ManagementHostRun run) {
    ManagementHostContext& context = run.context;
    auto cleaning = remove_leftovers(context);
    if (auto cleaned = co_await std::move(cleaning); !cleaned) co_return cleaned;
    auto confirming = confirm_health(context);
    if (auto confirmed = co_await std::move(confirming); !confirmed) co_return confirmed;

    for (;;) {
        std::optional<rt::Instant> deadline;
        if (context.transfer) deadline = transfer_deadline(*context.transfer);
        auto waiting = next_management_event(
            ManagementEventSources{run.shutdown, *context.env.clock, deadline, run.requests, context.host.settings});
        ManagementEvent event = co_await std::move(waiting);

        if (std::holds_alternative<management_event::Shutdown>(event)) {
            auto finishing = finish_host(context, std::nullopt);
            co_return co_await std::move(finishing);
        }
        if (std::holds_alternative<management_event::ChannelClosed>(event)) {
            std::optional<ServiceError> failure;
            if (!run.shutdown.is_cancelled())
                failure = ServiceError{ServiceError::State{std::string(kManagementReceiverClosedText)}};
            auto finishing = finish_host(context, std::move(failure));
            co_return co_await std::move(finishing);
        }
        if (std::holds_alternative<management_event::DeadlineElapsed>(event)) {
            auto expiring = expire_transfer(context);
            if (auto expired = co_await std::move(expiring); !expired) co_return rejection_failure(expired.error());
            continue;
        }
        if (auto* rejected = std::get_if<management_event::Rejected>(&event)) {
            KLOG_WARN(kManagementHostLogTarget, kRejectedText, field("error", to_string(rejected->error)));
            continue;
        }
        auto& accepted = std::get<management_event::Accepted>(event);
        auto serving = serve_record(run, accepted.request);
        co_await std::move(serving);
    }
}

}  // namespace korvane::mesh_vpn::management
