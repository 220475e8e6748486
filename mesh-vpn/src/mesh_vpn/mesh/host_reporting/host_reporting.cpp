#include "mesh_vpn/mesh/host_reporting/host_reporting.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "mesh_vpn/admission/admission_support.hpp"
#include "mesh_vpn/storage/random_uuid.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::mesh::host_reporting {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

std::string host_id_text(const std::array<std::uint8_t, 16>& id) {
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0],
                  id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                  id[15]);
    return text;
}

// Reads the body only for the statuses whose body counts.
class ReportAnswerSink final : public HttpAnswerSink {
public:
    bool head(long status, std::optional<std::string_view> content_length) override {
        if (!host_report_status_reads_body(status)) return false;
        reading_ = true;
        return reader_.start(content_length);
    }
    bool data(std::span<const std::uint8_t> frame) override { return reader_.append(frame); }

    std::expected<std::string, ServiceError> body(bool cut) && {
        if (!reading_) return std::string();
        if (cut) reader_.transfer_failed();
        return std::move(reader_).finish();
    }

private:
    HostReportResponseReader reader_;
    bool reading_ = false;
};

struct Exchanged {
    long status = 0;
    std::expected<std::string, ServiceError> body;
};

// The HTTPS exchange itself; runs on the blocking pool.
std::expected<Exchanged, ServiceError> exchange_report(const ReportHttpClientPtr& client, const std::string& url,
                                                       const std::string& proof, const std::string& body) {
    const std::string authorization = "Bearer " + proof;
    ReportAnswerSink sink;
    auto exchange = client->post(HttpPost{url, "application/json", authorization, body}, sink);
    if (!exchange) {
        KLOG_DEBUG(kHostReportingLogTarget, "Korvane host report transfer failed",
                   platform::logging::field("detail", exchange.error()));
        return std::unexpected(state_error("Korvane host report request failed"));
    }
    return Exchanged{exchange->status, std::move(sink).body(exchange->body_cut)};
}

// Steps up to the classified answer; an error before any answer is a plain
// failure without rejection.
rt::Task<std::expected<HostReportVerdict, ServiceError>> send_report(const HostReportingConfig& config,
                                                                     const home_runtime::RegistryReportView& view) {
    std::vector<ReportedClient> clients;
    if (view.devices) {
        if (view.devices->size() > kMaxReportedClients)
            co_return std::unexpected(state_error("Korvane approved client report exceeds its limit"));
        for (const auto& device : *view.devices)
            clients.push_back({device.client_identity, device.display_name});
    }
    auto body = encode_host_report(config.display_name, clients);
    if (!body) co_return std::unexpected(std::move(body.error()));
    const auto now = admission::unix_time_now();
    if (!now) co_return std::unexpected(now.error());
    const std::string receipt = admission::sha256_hex(std::string_view(*body));
    const std::string token_id = storage::random_uuid_v4_text();
    auto proof = build_identity_proof(
        *config.identity_key,
        IdentityProofInput{config.issuer, *config.base_address, kHostReportScope, receipt, *now, token_id});
    if (!proof) co_return std::unexpected(std::move(proof.error()));
    auto job =
        rt::spawn_blocking([client = config.http_client, url = host_report_url(config), proof = std::move(*proof),
                            body = std::move(*body)] { return exchange_report(client, url, proof, body); });
    auto joining = job.join();
    auto joined = co_await std::move(joining);
    if (!joined) co_return std::unexpected(state_error("Korvane host report request failed"));
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    co_return classify_host_report_answer((*joined)->status, (*joined)->body);
}

std::set<std::string> accepted_identities(const home_runtime::RegistryReportView& view,
                                          const AcceptedHostReport& accepted) {
    std::set<std::string> identities;
    if (!view.devices) return identities;
    for (const auto& device : *view.devices) {
        if (accepted.allowed_clients &&
            std::ranges::find(*accepted.allowed_clients, device.client_identity) == accepted.allowed_clients->end())
            continue;
        identities.insert(device.client_identity);
    }
    return identities;
}

admission::HostApprovalRecord approval_record(const admission::AdmissionContext& context,
                                              const std::set<std::string>& identities, bool password_access) {
    admission::HostApprovalRecord record;
    for (const auto& text : identities) {
        if (auto key = relay::crypto::decode_identity_key_bytes(text)) record.approved.insert(*key);
    }
    record.confirmed = true;
    record.password_access = password_access;
    record.valid_until = context.clock().now() + kApprovalLifetime;
    return record;
}

}  // namespace

std::string_view to_string(DeviceReportStatus status) {
    switch (status) {
        case DeviceReportStatus::Rejected: return "Rejected";
        case DeviceReportStatus::Available: return "Available";
        case DeviceReportStatus::Unavailable: return "Unavailable";
    }
    return "Unavailable";
}

std::pair<DeviceReportAnswerSender, DeviceReportAnswerReceiver> device_report_answer_channel() {
    return rt::watch::channel<DeviceReportAnswer>(DeviceReportAnswer{});
}

std::string host_report_url(const HostReportingConfig& config) {
    return *config.base_address + "/api/hosts/" + host_id_text(config.host_id) + "/metadata" + "?" +
           "account_details=true" + "&" + "password_access=true";
}

rt::Task<ReportOutcome> report_host_to_website(const HostReportingConfig& config, HostReportTargets targets) {
    const auto view = config.registry->registry_report_view();
    auto sending = send_report(config, view);
    auto verdict = co_await std::move(sending);
    if (config.registry->registry_revision() != view.revision) co_return ReportRepeatAtOnce{};

    DeviceReportAnswer answer;
    answer.revision = view.revision;
    if (verdict && *verdict) {
        const auto& accepted = **verdict;
        answer.status = DeviceReportStatus::Available;
        answer.allowed = accepted_identities(view, accepted);
        answer.pending_relays = accepted.pending_relays;
        if (targets.hub) telemetry::set_unrecognised_host_id(*targets.hub, std::nullopt);
        if (targets.admission) {
            targets.admission->set_host_approval_record(
                approval_record(*targets.admission, answer.allowed, accepted.password_access));
        }
        if (targets.answers) targets.answers->send_replace(std::move(answer));
        co_return ReportAccepted{};
    }

    std::optional<HostReportRejection> rejection;
    ServiceError error = verdict ? verdict->error().error : verdict.error();
    if (verdict) rejection = verdict->error().rejection;
    KLOG_WARN(kHostReportingLogTarget, "Korvane website did not accept the host report",
              platform::logging::field("revision", view.revision),
              platform::logging::field("rejection", rejection ? to_string(*rejection) : std::string_view("none")));
    if (rejection == HostReportRejection::UnknownHost) {
        if (targets.hub) telemetry::set_unrecognised_host_id(*targets.hub, config.host_id);
        if (targets.admission) targets.admission->set_host_approval_record(std::nullopt);
    }
    answer.status = rejection ? DeviceReportStatus::Rejected : DeviceReportStatus::Unavailable;
    answer.rejection = rejection;
    if (targets.answers) targets.answers->send_replace(std::move(answer));
    co_return std::move(error);
}

rt::Task<std::expected<void, ServiceError>> run_reporting_loop(rt::Clock& clock,
                                                               rt::watch::Receiver<std::uint64_t> reporting_changes,
                                                               rt::watch::Receiver<std::uint64_t> registry_changes,
                                                               rt::CancellationToken stop,
                                                               std::function<rt::Task<ReportOutcome>()> report) {
    rt::Duration failure_delay = kFirstFailureDelay;
    rt::Instant deadline = clock.now();
    for (;;) {
        auto stopped = stop.cancelled();
        auto due = clock.sleep_until(deadline);
        auto reporting_changed = reporting_changes.changed();
        auto registry_changed = registry_changes.changed();
        auto woke = co_await rt::random_select(std::move(stopped), std::move(due), std::move(reporting_changed),
                                               std::move(registry_changed));
        switch (woke.index()) {
            case 0: co_return std::expected<void, ServiceError>{};
            case 2:
                if (!std::get<2>(woke))
                    co_return std::unexpected(state_error("Korvane reporting change channel closed"));
                deadline = std::min(deadline, clock.now() + kReportingChangeDelay);
                continue;
            case 3:
                if (!std::get<3>(woke))
                    co_return std::unexpected(state_error("Korvane device registry change channel closed"));
                deadline = clock.now();
                continue;
            default: break;
        }
        auto running = report();
        auto outcome = co_await std::move(running);
        if (std::holds_alternative<ReportAccepted>(outcome)) {
            failure_delay = kFirstFailureDelay;
            deadline = clock.now() + kReportInterval;
        } else if (std::holds_alternative<ReportRepeatAtOnce>(outcome)) {
            failure_delay = kFirstFailureDelay;
            deadline = clock.now();
        } else {
            KLOG_WARN(kHostReportingLogTarget, "Korvane host report failed",
                      platform::logging::field("error", errors::to_string(std::get<ServiceError>(outcome))));
            deadline = clock.now() + failure_delay;
            failure_delay = std::min<rt::Duration>(failure_delay * 2, kLongestFailureDelay);
        }
    }
}

rt::Task<std::expected<void, ServiceError>> run_host_reporting(HostReportingConfig config,
                                                               admission::AdmissionContextPtr admission,
                                                               rt::CancellationToken stop,
                                                               std::shared_ptr<telemetry::StatusHub> hub,
                                                               std::shared_ptr<DeviceReportAnswerSender> answers) {
    // The admission context's lease watch is the reporting-change watch.
    auto reporting_changes = admission->lease_changes();
    auto registry_changes = config.registry->subscribe_registry_changes();
    const HostReportTargets targets{admission.get(), hub.get(), answers.get()};
    auto report = [&config, targets]() { return report_host_to_website(config, targets); };
    auto loop = run_reporting_loop(admission->clock(), std::move(reporting_changes), std::move(registry_changes),
                                   std::move(stop), std::move(report));
    auto ended = co_await std::move(loop);
    co_return ended;
}

}  // namespace korvane::mesh_vpn::mesh::host_reporting
