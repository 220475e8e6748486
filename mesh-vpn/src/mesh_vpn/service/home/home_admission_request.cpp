/*
 * Turns the configured Home profile into an admission request and the host's answer into an
 * installed client authorization. The coroutine checks the configuration, builds the request
 * record and hands it to an exchange object, which the attempt loop calls back to encode the
 * request, read it for each delivery and judge each message. Those callbacks share the one record:
 * a refusal may rewrite it for the next attempt, and an acceptance is checked against it. An
 * accepted result is kept in the exchange until the loop has finished, and the coroutine then
 * takes it out.
 */
#include "mesh_vpn/service/home/home_admission_request.hpp"

#include <openssl/crypto.h>

#include <utility>
#include <variant>

#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/service/home/home_request_hold.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::home {

namespace {

namespace rt = platform::runtime;
namespace authz = admission::home_authorization;
using errors::HomeRefusalKind;
using home_helper::HomeDnsKind;
using home_helper::HomePolicyMode;
using platform::logging::field;

ServiceError security_error(std::string_view text) {
    return ServiceError{ServiceError::Security{std::string(text)}};
}

std::string_view mode_name(HomePolicyMode mode) {
    return mode == HomePolicyMode::HomeInternet ? "HomeInternet" : "HomeOnly";
}

std::string_view dns_name(HomeDnsKind kind) {
    switch (kind) {
        case HomeDnsKind::Strict: return "StrictHome";
        case HomeDnsKind::CurrentNetwork: return "CurrentNetwork";
        case HomeDnsKind::HomeWithFallback: return "HostFallback";
    }
    // Reached only for a value outside the three enumerators; leaving out a default lets the
    // compiler warn when a new one is not handled.
    return "StrictHome";
}

std::string home_internet_name(const std::optional<errors::HomeInternetAvailability>& availability) {
    if (!availability) return "None";
    return "Some(" + errors::debug_form(*availability) + ")";
}

// The DNS mode an acceptance must carry. Strict wins in both modes; without it HomeInternet gives
// HomeWithFallback and HomeOnly gives CurrentNetwork.
HomeDnsKind expected_dns(HomePolicyMode mode, bool strict_dns) {
    if (strict_dns) return HomeDnsKind::Strict;
    return mode == HomePolicyMode::HomeInternet ? HomeDnsKind::HomeWithFallback : HomeDnsKind::CurrentNetwork;
}

// The request side of the attempt loop. It holds the link and the hub by reference, so both must
// outlive it; in the coroutine below the inputs in its frame keep them alive.
class AdmissionExchange final : public HomeAttemptExchange {
public:
    AdmissionExchange(HeldHomeRequest request, std::string host, HomeAdmissionLink& link, telemetry::StatusHub& hub,
                      RandomRead random)
        : request_(std::move(request)),
          host_(std::move(host)),
          label_(identity::shorten_display_text(host_)),
          link_(link),
          hub_(hub),
          random_(random) {}

    const std::string& label() const { return label_; }
    std::string_view mode() const { return mode_name(request_.record().mode); }
    bool strict_dns() const { return request_.record().strict_dns; }
    // Empties the slot as it hands the result over, so a second call gets nothing.
    std::optional<HomeClientAuthorization> take_result() { return std::exchange(result_, std::nullopt); }

    // The attempt number is not needed, because the host's answers are matched by the record's own
    // attempt id. Encoding here, once per attempt, is what picks up the changes a refusal made to
    // the record.
    std::expected<void, ServiceError> begin_attempt(unsigned) override { return request_.encode(); }
    std::span<const std::uint8_t> request() const override { return request_.encoded(); }
    // Called when an attempt is over but the loop has not returned early; on an early return the
    // encoding lasts as long as the exchange does.
    void end_attempt() override { request_.release_encoded(); }

    void on_answer_timeout(unsigned attempt) override {
        KLOG_WARN(kHomeLogTarget, "Home admission response timed out", field("host", label_),
                  field("attempt", static_cast<std::uint64_t>(attempt)));
    }
    void on_access_revoked() override {
        KLOG_WARN(kHomeLogTarget, "Home admission refused: Korvane relays revoked this device", field("host", label_),
                  field("mode", mode()));
    }

    // The order of the checks decides what can end the admission. Sender and session are settled
    // before the payload is decoded, so an unreadable message from someone else, or over a dead
    // session, is only passed over, while one from the host's live session is an error.
    std::expected<HomeAttemptStep, ServiceError> on_message(mesh::EngineMessage message) override {
        if (message.sender != host_) return HomeAttemptStep::Wait;
        if (!message.delivery.authenticated) return std::unexpected(security_error(kHomeResponseUnauthenticatedText));
        const HomeEndpointRecordBytes& endpoint = message.delivery.session;
        if (!link_.check_live_endpoint(endpoint)) return HomeAttemptStep::Wait;
        auto decoded = vpn_messages::decode_home_control(message.payload);
        if (!decoded) return std::unexpected(security_error(kHomeUpdateHostText));
        if (auto* rejection = std::get_if<vpn_messages::HomeRejection>(&*decoded)) {
            // The id changes with each refusal that leads to a new attempt. If the host's refusal
            // of id A arrives twice, the first copy replaces A with B and the second no longer
            // matches.
            if (rejection->attempt_id != request_.record().attempt_id) return HomeAttemptStep::Wait;
            return on_rejection(std::move(*rejection));
        }
        if (auto* acceptance = std::get_if<vpn_messages::HomeAcceptance>(&*decoded)) {
            if (acceptance->attempt_id != request_.record().attempt_id) return HomeAttemptStep::Wait;
            return on_acceptance(std::move(*acceptance), endpoint);
        }
        return HomeAttemptStep::Wait;
    }

private:
    std::expected<HomeAttemptStep, ServiceError> on_rejection(vpn_messages::HomeRejection rejection) {
        // A refusal is recorded as an answer just as an acceptance is, whatever its kind.
        link_.record_answer();
        const HomeRefusalKind kind = rejection.refusal.kind();
        if (kind == HomeRefusalKind::StaleSession || kind == HomeRefusalKind::ReconnectRequired) {
            auto attempt = new_home_attempt_id(random_);
            if (!attempt) return std::unexpected(std::move(attempt.error()));
            // Edited in place through the reference; nothing is sent until the next attempt
            // encodes the record again.
            vpn_messages::HomeAdmissionRequest& record = request_.record();
            record.attempt_id = *attempt;
            if (kind == HomeRefusalKind::StaleSession) {
                record.operation = vpn_messages::HomeOperation::Initial;
                record.session_id = std::nullopt;
                // With no session and generation 0 the record matches a first request again, apart
                // from its new attempt id.
                record.known_policy_generation = 0;
            } else {
                record.operation = vpn_messages::HomeOperation::Replace;
                // Takes over what the host reported: for a current session S at policy generation
                // 7, the next request is a Replace naming S and generation 7.
                record.session_id = rejection.current_session_id;
                record.known_policy_generation = rejection.policy_generation;
            }
            // This uses up one of the loop's attempts, so a host that answers every attempt this
            // way ends in HomeUnavailable, not in an endless exchange.
            return HomeAttemptStep::NextAttempt;
        }
        KLOG_WARN(kHomeLogTarget, "Home admission refused", field("host", label_), field("mode", mode()),
                  field("reason", errors::log_form(rejection.refusal)));
        // Only a HomeInternetRefused refusal changes the stored availability. When it carries no
        // denial of its own, HostLanOnly is stored.
        if (auto denial = rejection.refusal.home_internet_denial(); kind == HomeRefusalKind::HomeInternetRefused) {
            telemetry::set_home_internet_availability(
                hub_, errors::HomeInternetAvailability(denial.value_or(errors::HomeInternetDenial::HostLanOnly)));
        }
        return std::unexpected(
            ServiceError{ServiceError::HomeRejected{rejection.refusal, std::move(rejection.message)}});
    }

    std::expected<HomeAttemptStep, ServiceError> on_acceptance(vpn_messages::HomeAcceptance acceptance,
                                                               const HomeEndpointRecordBytes& endpoint) {
        const auto& record = request_.record();
        // Compared before anything is recorded or installed, so a changed policy leaves no trace
        // at the hub. The DNS mode must match exactly: a HomeOnly request without strict DNS is
        // also refused here when the host answers with Strict.
        if (acceptance.policy.mode != record.mode ||
            acceptance.policy.dns_kind != expected_dns(record.mode, record.strict_dns)) {
            return std::unexpected(security_error(kHomePolicyChangedText));
        }
        // The endpoint was checked before decoding, but there a dead one meant waiting. Here it is
        // an error, because the authorization below is bound to this very session.
        if (auto live = link_.check_live_endpoint(endpoint); !live) return std::unexpected(std::move(live.error()));
        link_.record_answer();
        KLOG_INFO(kHomeLogTarget, "Home admission accepted", field("host", label_),
                  field("mode", mode_name(acceptance.policy.mode)), field("dns", dns_name(acceptance.policy.dns_kind)),
                  field("home_internet", home_internet_name(acceptance.home_internet)));
        // Stored ahead of the authorization, so it remains at the hub even when one of the two
        // installs below fails.
        telemetry::set_home_internet_availability(hub_, acceptance.home_internet);

        const authz::HomeLeaseRecord lease{
            .home_session_id = acceptance.session_id.bytes(),
            .policy_generation = acceptance.policy.policy_generation,
            .dns_mode = static_cast<std::uint8_t>(acceptance.policy.dns_kind),
        };
        // The link's clock is used so that the lease follows the same time source as the link. The
        // binding takes the session id and expiry from the endpoint the acceptance came over.
        HomeAuthorization authorization = authz::create_active_home_authorization(
            link_.clock(), lease, authz::PeerSessionBinding{endpoint.expiry, endpoint.session_id});
        // The hub receives a view handle, while the authorization itself goes to the caller in the
        // result. If this step or the next fails, the result stays empty and the local
        // authorization is destroyed on return.
        if (auto installed = telemetry::install_home_client_authorization(hub_, authorization.view_handle());
            !installed)
            return std::unexpected(std::move(installed.error()));
        // Has to come before the acceptance is moved into the result below, since it reads the
        // observation from it.
        if (auto observed = telemetry::set_home_dns_observation(hub_, authorization, acceptance.dns_observation);
            !observed)
            return std::unexpected(std::move(observed.error()));
        result_ = HomeClientAuthorization{std::move(authorization),
                                          std::make_shared<const vpn_messages::HomeAcceptance>(std::move(acceptance))};
        return HomeAttemptStep::Done;
    }

    HeldHomeRequest request_;
    // Must stay declared before the label: members are initialized in declaration order, and the
    // label is shortened from this member after the constructor argument has been moved from.
    std::string host_;
    std::string label_;
    HomeAdmissionLink& link_;
    telemetry::StatusHub& hub_;
    RandomRead random_;
    std::optional<HomeClientAuthorization> result_;
};

}  // namespace

// In Home-only mode a policy without routes gives an empty list; the home networks are not used in
// their place.
std::vector<platform::records::IpNetwork> lease_home_networks(const vpn_messages::HomeAcceptance& acceptance) {
    if (acceptance.policy.mode == HomePolicyMode::HomeInternet) return acceptance.policy.home_networks;
    return acceptance.policy.routes ? *acceptance.policy.routes : std::vector<platform::records::IpNetwork>{};
}

// The config and the inbox are plain pointers and must outlive the task. They, the link and the
// status hub are used without a null check; only the clock may be left out.
rt::Task<std::expected<HomeClientAuthorization, ServiceError>> request_home_admission(HomeAdmissionInputs inputs) {
    const config::AppConfig& config = *inputs.config;
    // Both configuration errors are returned before random bytes are read or anything is sent.
    if (!config.gateway_identity)
        co_return std::unexpected(ServiceError{ServiceError::Config{std::string(kHomeGatewayMissingText)}});
    if (!config.home_client)
        co_return std::unexpected(ServiceError{ServiceError::Config{std::string(kHomeIntentMissingText)}});
    const mesh_vpn::home::HomeClientProfile& profile = *config.home_client;
    const bool home_internet = profile.requested_mode == mesh_vpn::home::HomeConnectionMode::home_internet;

    auto attempt = new_home_attempt_id(inputs.random);
    if (!attempt) co_return std::unexpected(std::move(attempt.error()));
    // Sharing is offered but not demanded: with a sharing state the supported set gains bit 0x20,
    // while the required set stays the same. The strict DNS preference is the one kept for the
    // chosen mode.
    vpn_messages::HomeAdmissionRequest record{
        .version = vpn_messages::kHomeControlVersion,
        .supported_capabilities =
            vpn_messages::kHomeCapabilities | (inputs.sharing ? kHomeSharingCapability : std::uint64_t{0}),
        .required_capabilities = vpn_messages::kHomeCapabilities,
        .attempt_id = *attempt,
        .operation = vpn_messages::HomeOperation::Initial,
        .mode = home_internet ? HomePolicyMode::HomeInternet : HomePolicyMode::HomeOnly,
        .strict_dns =
            home_internet ? profile.dns_preferences.home_internet_strict : profile.dns_preferences.home_only_strict,
        .session_id = std::nullopt,
        .known_policy_generation = 0,
        .access_password = std::nullopt,
        .sharing_hidden = inputs.sharing ? inputs.sharing->hidden : false,
        .directory_revision = inputs.sharing ? inputs.sharing->directory_revision : 0,
    };
    // The record was built without a password; the configured one is handed to the hold
    // separately.
    HeldHomeRequest held(std::move(record), config.home_access_password);

    telemetry::StatusHub& hub = *inputs.status_hub;
    // Cancellation or the end of relay access can interrupt a delivery that is still running, not
    // only the waits between deliveries.
    HomeAttemptWaits waits{
        .cancellation = inputs.startup,
        .cancelled_text = kHomePreparationCancelledText,
        .closed_text = kHomeResponseClosedText,
        .access = telemetry::subscribe_relay_access(hub),
        .delivery_sees_cancellation = true,
    };
    AdmissionExchange exchange(std::move(held), *config.gateway_identity, *inputs.link, hub, inputs.random);
    KLOG_INFO(kHomeLogTarget, "Home admission requested", field("host", exchange.label()),
              field("mode", exchange.mode()), field("strict_dns", exchange.strict_dns()));

    rt::Clock& clock = inputs.clock ? *inputs.clock : *rt::system_clock();
    rt::Task<std::expected<bool, ServiceError>> attempts =
        run_home_attempts(exchange, *inputs.link, *inputs.inbox, std::move(waits), clock);
    auto finished = co_await std::move(attempts);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    // False means that the attempts ran out without a final answer; errors have already been
    // returned above.
    if (!*finished) {
        KLOG_WARN(kHomeLogTarget, "Home host did not answer the admission request", field("host", exchange.label()),
                  field("mode", exchange.mode()));
        co_return std::unexpected(ServiceError{ServiceError::HomeUnavailable{}});
    }
    // The slot is filled here, because the loop returns true only after a Done step, and the
    // acceptance path stores the result before it returns Done.
    co_return std::move(*exchange.take_result());
}

// The config and the inbox are references that the task keeps using, so the caller must keep both
// alive until it ends.
rt::Task<std::expected<HomeClientAuthorization, ServiceError>> request_home_admission(
    const config::AppConfig& config, std::shared_ptr<mesh::MeshEngine> engine, mesh::EngineInbox& inbox,
    std::optional<HomeSharingState> sharing, std::shared_ptr<telemetry::StatusHub> status_hub,
    rt::CancellationToken startup, std::shared_ptr<rt::Clock> clock) {
    // One clock serves both the link and the inputs, so the attempt deadlines and the
    // authorization's lease run on the same time.
    std::shared_ptr<rt::Clock> time = clock ? std::move(clock) : rt::system_clock();
    // A missing gateway identity is tolerated here, because the call below returns the
    // configuration error before it uses the link.
    std::shared_ptr<HomeAdmissionLink> link =
        engine_admission_link(std::move(engine), config.gateway_identity.value_or(std::string()), time);
    HomeAdmissionInputs inputs{
        .config = &config,
        .link = std::move(link),
        .inbox = &inbox,
        .sharing = sharing,
        .status_hub = std::move(status_hub),
        .startup = std::move(startup),
        .clock = std::move(time),
    };
    rt::Task<std::expected<HomeClientAuthorization, ServiceError>> admission =
        request_home_admission(std::move(inputs));
    co_return co_await std::move(admission);
}

}  // namespace korvane::mesh_vpn::service::home
