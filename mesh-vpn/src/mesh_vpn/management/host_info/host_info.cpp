#include "mesh_vpn/management/host_info/host_info.hpp"

#include <utility>

#include "mesh_vpn/management/update_handoff.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::management {

namespace {

namespace rt = platform::runtime;

std::optional<LastTerminalTransfer> terminal_fields(const std::optional<TerminalOutcome>& outcome) {
    if (!outcome) return std::nullopt;
    std::optional<std::uint8_t> rejection;
    if (outcome->rejection) rejection = static_cast<std::uint8_t>(static_cast<std::uint8_t>(*outcome->rejection) + 1);
    return LastTerminalTransfer{outcome->transfer_id, static_cast<std::uint8_t>(outcome->state), rejection};
}

std::optional<ManagementRejection> rejection_of_status(const lifecycle::RootStatus& status) {
    if (!status.rejection) return std::nullopt;
    return static_cast<ManagementRejection>(*status.rejection);
}

// Asks the updater for a challenge and waits a little for it to rewrite its
// status; true when something changed in the update directory in time.
rt::Task<bool> request_challenge(const ManagementHostContext& context) {
    const ManagementHostEnvironment& env = context.env;
    auto watch = updater_ipc::watch_update_directory(env.updater.update_directory);
    if (!watch) co_return false;
    auto writing =
        rt::spawn_blocking([inbox = env.updater.inbox] { return updater_ipc::write_challenge_request(inbox); });
    auto written = co_await writing.join();
    if (!written || !*written) co_return false;
    auto waiting = rt::timeout(*env.clock, env.challenge_answer_wait, updater_ipc::wait_update_directory_event(*watch));
    auto woke = co_await std::move(waiting);
    co_return woke.has_value() && woke->has_value();
}

}  // namespace

std::uint8_t update_state_of_phase(std::uint8_t phase) {
    return phase == 0 ? 0 : static_cast<std::uint8_t>(phase + 2);
}

rt::Task<ManagementResponse> answer_host_info(ManagementHostContext& context) {
    const auto own = parse_release_version(context.env.own_version);
    if (!own) co_return std::unexpected(ManagementRejection::Malformed);
    HostInfoRecord info{
        .release_version = *own,
        .platform = 1,
        .management_version = 1,
        .helper_available = false,
        .update_state = context.transfer ? static_cast<std::uint8_t>(context.transfer->state) : std::uint8_t{0},
        .apply_challenge = std::nullopt,
        .helper_generation = 0,
        .challenge_remaining_seconds = 0,
        .last_terminal = terminal_fields(context.last_outcome),
    };
    const auto first_answer = info;

    auto reading = read_updater_status_at(context.env.updater);
    auto first = co_await std::move(reading);
    const auto* first_status = first ? std::get_if<lifecycle::RootStatus>(&*first) : nullptr;
    const bool updater_busy = first_status != nullptr && (first_status->state == 2 || first_status->state == 3);
    if (!context.transfer && !updater_busy) {
        auto asking = request_challenge(context);
        if (!co_await std::move(asking)) co_return payload::HostInfo{first_answer};
    }

    auto rereading = read_updater_status_at(context.env.updater);
    auto second = co_await std::move(rereading);
    const auto* status = second ? std::get_if<lifecycle::RootStatus>(&*second) : nullptr;
    if (status == nullptr) co_return payload::HostInfo{first_answer};

    info.helper_available = true;
    info.helper_generation = status->generation;
    info.challenge_remaining_seconds = status->challenge_remaining_seconds;
    info.apply_challenge = status->challenge;
    const std::uint8_t mapped = update_state_of_phase(status->state);
    if (!context.transfer) info.update_state = mapped;

    const bool handed_over = context.transfer && context.transfer->state == UpdateState::ApplyRequested;
    const bool matches = handed_over && status->state >= 4 && status->transfer_id &&
                         *status->transfer_id == context.transfer->record.transfer_id;
    const bool refused = handed_over && status->rejection && !status->challenge && status->state != 1 &&
                         status->state != 2 && status->state != 3;
    if (matches || refused) {
        UpdateTransfer retired = std::move(*context.transfer);
        context.transfer.reset();
        retired.archive.reset();
        auto removing = apply::remove_staged_files(retired.update_dir);
        if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(removed.error());
        context.last_outcome = TerminalOutcome{matches ? static_cast<UpdateState>(mapped) : UpdateState::Failed,
                                               retired.record.transfer_id, rejection_of_status(*status)};
    } else if (status->state >= 4 && !context.last_outcome && status->transfer_id) {
        // The updater finished a transfer this process never saw (it began
        // before a restart): its outcome is the host's to report.
        context.last_outcome =
            TerminalOutcome{static_cast<UpdateState>(mapped), *status->transfer_id, rejection_of_status(*status)};
    }

    info.last_terminal = terminal_fields(context.last_outcome);
    if (!context.transfer && context.last_outcome)
        info.update_state = static_cast<std::uint8_t>(context.last_outcome->state);
    co_return payload::HostInfo{info};
}

}  // namespace korvane::mesh_vpn::management
