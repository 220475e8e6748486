#include "mesh_vpn/home_runtime/enrollment/home_enrollment.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "mesh_vpn/home_runtime/registry_admission_sync.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/pairing/pairing_random.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::home_runtime {

namespace {

namespace rt = platform::runtime;
namespace reporting = mesh::host_reporting;
using errors::ServiceError;
using platform::logging::field;

constexpr std::string_view kRegistryWorkerFailedText = "device registry worker failed: ";
constexpr std::string_view kHostNotReadyText = "Home host is not ready for enrollment";

std::string_view pending_relays_text(const std::optional<bool>& pending) {
    if (!pending) return "none";
    return *pending ? "true" : "false";
}

EnrollmentOutcome outcome_of(const reporting::DeviceReportAnswer& answer, bool listed) {
    switch (answer.status) {
        case reporting::DeviceReportStatus::Available:
            return listed ? EnrollmentOutcome::Admitted : EnrollmentOutcome::Rejected;
        case reporting::DeviceReportStatus::Unavailable: return EnrollmentOutcome::NotConfirmed;
        case reporting::DeviceReportStatus::Rejected: break;
    }
    switch (answer.rejection.value_or(reporting::HostReportRejection::Other)) {
        case reporting::HostReportRejection::IdentityOwnership: return EnrollmentOutcome::OwnedElsewhere;
        case reporting::HostReportRejection::UnknownHost: return EnrollmentOutcome::NotLinked;
        case reporting::HostReportRejection::InvalidMetadata:
        case reporting::HostReportRejection::Other: break;
    }
    return EnrollmentOutcome::Rejected;
}

// `work` (a registry change) on the blocking pool; a worker that panicked
// or was cancelled becomes a service-state error.
template <class F>
rt::Task<std::invoke_result_t<F&>> on_blocking_pool(F work) {
    auto handle = rt::spawn_blocking(std::move(work));
    auto joined = co_await handle.join();
    if (!joined) {
        co_return std::unexpected(
            ServiceError{ServiceError::State{std::string(kRegistryWorkerFailedText) + joined.error().message()}});
    }
    co_return std::move(*joined);
}

AdmissionSyncTarget sync_target(const EnrollmentRecords& records) {
    return {records.runtime->registry(), records.admission, records.runtime->admission_update_lock()};
}

rt::Task<void> restore_admission(const EnrollmentRecords& records) {
    auto target = sync_target(records);
    auto restore = apply_registry_to_admission(std::move(target));
    auto restored = co_await std::move(restore);
    if (!restored) {
        KLOG_ERROR(kEnrollmentLogTarget, "Korvane device allowlist could not be restored",
                   field("error", errors::to_string(restored.error())));
    }
}

void log_outcome(EnrollmentOutcome outcome, const std::string& client) {
    if (outcome == EnrollmentOutcome::Admitted) {
        KLOG_INFO(kEnrollmentLogTarget, "Home device enrollment confirmed and admitted", field("client", client));
    } else {
        KLOG_WARN(kEnrollmentLogTarget, "Home device enrollment failed", field("client", client),
                  field("failure", static_cast<unsigned>(outcome)));
    }
}

struct Precheck {
    std::optional<EnrollmentOutcome> refusal;
    bool already_registered = false;
};

Precheck run_precheck(const HomeRuntime& runtime, const std::string& identity) {
    const auto context = home_enrollment_context(runtime);
    if (!context) return {EnrollmentOutcome::NotConfirmed};
    const auto snapshot = telemetry::read_status_snapshot(*runtime.hub());
    if (!context->linked_host_id || snapshot.unrecognised_host_id == context->linked_host_id)
        return {EnrollmentOutcome::NotLinked};
    // Admitted already: confirmed in the registry's allow list.
    const auto allowed = runtime.registry()->allowed_identities();
    const bool already_registered = std::ranges::binary_search(*allowed.identities, identity);
    if (snapshot.host_policy && snapshot.host_policy->state == 2) return {EnrollmentOutcome::HostRefusesDevices};
    return {std::nullopt, already_registered};
}

}  // namespace

std::optional<std::string_view> enrollment_outcome_text(std::uint8_t code) {
    switch (code) {
        case 0:
        case 1:
        case 2: return "The Home host could not finish enrolling this device.";
        case 3: return "The Home host is not linked to a Korvane account.";
        case 4: return "This device already belongs to another Korvane host or account.";
        case 5: return "Korvane could not confirm the device registration in time.";
        case 6: return "Korvane rejected the device registration.";
        default: return std::nullopt;
    }
}

rt::Task<EnrollmentOutcome> await_device_report_answer(reporting::DeviceReportAnswerReceiver& answers,
                                                       std::string identity, std::uint64_t revision) {
    for (;;) {
        auto changed = co_await answers.changed();
        if (!changed) co_return EnrollmentOutcome::NotConfirmed;
        const auto answer = answers.borrow_and_update();
        if (answer.revision < revision) continue;
        const bool listed = answer.allowed.contains(identity);
        KLOG_INFO(kEnrollmentLogTarget, "Korvane answered the device report",
                  field("client", identity::shorten_display_text(identity)), field("revision", answer.revision),
                  field("status", reporting::to_string(answer.status)), field("allowed", listed),
                  field("pending_relays", pending_relays_text(answer.pending_relays)));
        co_return outcome_of(answer, listed);
    }
}

rt::Task<EnrollmentOutcome> enroll_home_device(EnrollmentRecords records, rt::CancellationToken token,
                                               EnrollmentInput input) {
    const auto& runtime = *records.runtime;
    const auto registry = runtime.registry();
    const std::string client = identity::shorten_display_text(input.client_identity);
    auto outcome = EnrollmentOutcome::NotEnrolled;
    bool registered = false;
    bool committed = false;
    bool already_registered = false;
    DeviceRecord record;

    const auto precheck = run_precheck(runtime, input.client_identity);
    already_registered = precheck.already_registered;
    auto confirmation = pairing::pairing_random_16();
    if (precheck.refusal) {
        outcome = *precheck.refusal;
    } else if (!confirmation) {
        outcome = EnrollmentOutcome::NotEnrolled;
    } else {
        KLOG_INFO(kEnrollmentLogTarget, "Home device enrollment precheck passed", field("client", client),
                  field("already_registered", already_registered));
        auto answers = runtime.subscribe_report_answers();
        record = DeviceRecord{input.client_identity, input.display_name, input.pair_id, *confirmation, false};
        auto register_work = on_blocking_pool([registry, record] { return registry->register_device(record); });
        auto registration = co_await std::move(register_work);
        if (!registration) {
            outcome = registration.error().is<ServiceError::State>() ? EnrollmentOutcome::RegistrationFailed
                                                                     : EnrollmentOutcome::NotEnrolled;
        } else {
            registered = true;
            KLOG_INFO(kEnrollmentLogTarget, "Home device reported to Korvane for confirmation", field("client", client),
                      field("revision", *registration));
            auto stop = token.cancelled();
            auto answer = await_device_report_answer(answers, input.client_identity, *registration);
            auto expiry = runtime.pairing_host()->clock()->alarm_until(input.expiry);
            auto woke = co_await rt::random_select(std::move(stop), std::move(answer), std::move(expiry));
            if (woke.index() == 0) {
                outcome = EnrollmentOutcome::NotConfirmed;
            } else if (woke.index() == 2) {
                KLOG_WARN(kEnrollmentLogTarget, "Korvane did not confirm the device before pairing expired",
                          field("client", client));
                outcome = EnrollmentOutcome::NotConfirmed;
            } else {
                outcome = std::get<1>(woke);
            }
        }
    }

    if (outcome == EnrollmentOutcome::Admitted) {
        outcome = EnrollmentOutcome::NotEnrolled;
        if (token.is_cancelled()) {
            outcome = EnrollmentOutcome::NotConfirmed;
        } else {
            auto permit = co_await runtime.admission_update_lock()->acquire();
            if (permit) {
                auto commit_work = on_blocking_pool([registry, record] {
                    return registry->confirm_device(record.client_identity, record.pairing_id,
                                                    record.confirmation_request_id);
                });
                auto commit = co_await std::move(commit_work);
                if (commit) {
                    committed = true;
                    auto applied = update_admission_allow_list(sync_target(records), record);
                    if (applied && *applied) outcome = EnrollmentOutcome::Admitted;
                }
            }
        }
    }

    if (registered && outcome != EnrollmentOutcome::Admitted) {
        auto withdraw_work = on_blocking_pool([registry] { return registry->withdraw_unconfirmed_devices(); });
        auto withdrawn = co_await std::move(withdraw_work);
        if (withdrawn && committed && !already_registered) {
            // Committed but not admitted: the device must not stay confirmed.
            auto remove_work = on_blocking_pool(
                [registry, record] { return registry->remove_device(record.client_identity, record.pairing_id); });
            withdrawn = co_await std::move(remove_work);
        }
        if (!withdrawn) {
            KLOG_ERROR(kEnrollmentLogTarget, "unconfirmed Korvane device could not be withdrawn",
                       field("error", errors::to_string(withdrawn.error())));
        }
        co_await restore_admission(records);
    }

    log_outcome(outcome, client);
    const auto reported = pairing::host::PairingOutcome::from_enrollment_code(static_cast<std::uint8_t>(outcome));
    const bool taken =
        reported && pairing::host::report_pairing_outcome(*runtime.pairing_host(), input.pair_id, *reported);
    if (outcome == EnrollmentOutcome::Admitted && !already_registered && !taken) {
        KLOG_WARN(kEnrollmentLogTarget, "Home device enrollment finished after its pairing ended");
        auto retract_work = on_blocking_pool(
            [registry, record] { return registry->remove_device(record.client_identity, record.pairing_id); });
        auto retracted = co_await std::move(retract_work);
        if (!retracted) {
            KLOG_ERROR(kEnrollmentLogTarget, "undelivered Korvane device enrollment could not be retracted",
                       field("error", errors::to_string(retracted.error())));
        }
        co_await restore_admission(records);
        telemetry::notify_status_observers(*runtime.hub());
    }
    co_return outcome;
}

rt::Task<std::expected<void, ServiceError>> run_home_enrollment_task(EnrollmentRecords records,
                                                                     rt::mpsc::Receiver<pairing::PairingId> requests,
                                                                     rt::CancellationToken token) {
    for (;;) {
        auto stop = token.cancelled();
        auto next = requests.receive();
        auto woke = co_await rt::random_select(std::move(stop), std::move(next));
        if (woke.index() == 0) break;
        auto& request = std::get<1>(woke);
        if (!request) break;
        const auto pair_id = *request;

        const auto context = home_enrollment_context(*records.runtime);
        auto& host = *records.runtime->pairing_host();
        std::expected<pairing::host::PairingEnrollmentRecord, ServiceError> finished =
            context && context->service_handle
                ? pairing::host::finish_pairing_enrollment(host, *context->service_handle, pair_id)
                : std::unexpected(ServiceError{ServiceError::State{std::string(kHostNotReadyText)}});
        if (!finished) {
            pairing::host::report_pairing_outcome(host, pair_id, pairing::host::PairingOutcome::failed(0));
            KLOG_WARN(kEnrollmentLogTarget, "Home pairing could not start enrollment",
                      field("error", errors::to_string(finished.error())));
            continue;
        }
        EnrollmentInput input{std::move(finished->client_identity), std::move(finished->client_name), pair_id,
                              finished->deadline};
        auto child = rt::spawn(enroll_home_device(records, token, std::move(input)));
        auto ended = co_await child.join();
        if (!ended) {
            KLOG_ERROR(kEnrollmentLogTarget, "Home device enrollment task failed",
                       field("error", ended.error().message()));
        }
    }
    co_return std::expected<void, ServiceError>{};
}

}  // namespace korvane::mesh_vpn::home_runtime
