#include "mesh_vpn/service/home/probe/home_probe.hpp"

#include <utility>
#include <variant>

#include "mesh_vpn/home_service/service_helpers.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/pairing/pairing_frame.hpp"
#include "mesh_vpn/service/home/home_request_hold.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"
#include "relay/access_control/access_control.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::home::probe {

namespace {

namespace rt = platform::runtime;
using platform::logging::field;
using Kind = HomeProbeOutcome::Kind;

class ProbeExchange final : public HomeAttemptExchange {
public:
    ProbeExchange(HeldHomeRequest request, std::string host, HomeAdmissionLink& link)
        : request_(std::move(request)), host_(std::move(host)), link_(link) {}

    std::optional<std::expected<HomeProbeOutcome, ServiceError>> take_result() {
        return std::exchange(result_, std::nullopt);
    }

    // One encoding for the whole probe.
    std::expected<void, ServiceError> begin_attempt(unsigned) override { return request_.encode(); }
    std::span<const std::uint8_t> request() const override { return request_.encoded(); }

    std::expected<HomeAttemptStep, ServiceError> on_message(mesh::EngineMessage message) override {
        if (message.sender != host_ || !message.delivery.authenticated) return HomeAttemptStep::Wait;
        if (!link_.check_live_endpoint(message.delivery.session)) return HomeAttemptStep::Wait;
        auto decoded = vpn_messages::decode_home_control(message.payload);
        if (!decoded) {
            return std::unexpected(ServiceError{ServiceError::Security{"Update your home host to connect"}});
        }
        const auto& attempt = request_.record().attempt_id;
        if (auto* acceptance = std::get_if<vpn_messages::HomeAcceptance>(&*decoded);
            acceptance && acceptance->attempt_id == attempt) {
            result_ = HomeProbeOutcome{Kind::Admitted, std::move(*acceptance)};
            return HomeAttemptStep::Done;
        }
        if (auto* rejection = std::get_if<vpn_messages::HomeRejection>(&*decoded);
            rejection && rejection->attempt_id == attempt) {
            auto read = home_service::home_probe_outcome(
                ServiceError::HomeRejected{rejection->refusal, std::move(rejection->message)});
            if (!read) {
                result_ = std::unexpected(std::move(read.error()));
            } else {
                switch (*read) {
                    case home_service::HomeProbeNoAnswer::AccessDenied:
                        result_ = HomeProbeOutcome{Kind::PairingRequired, std::nullopt};
                        break;
                    case home_service::HomeProbeNoAnswer::PasswordRequired:
                        result_ = HomeProbeOutcome{Kind::PasswordRequired, std::nullopt};
                        break;
                    case home_service::HomeProbeNoAnswer::ReconnectRequired:
                        result_ = HomeProbeOutcome{Kind::Admitted, std::nullopt};
                        break;
                }
            }
            return HomeAttemptStep::Done;
        }
        return HomeAttemptStep::Wait;
    }

private:
    HeldHomeRequest request_;
    std::string host_;
    HomeAdmissionLink& link_;
    std::optional<std::expected<HomeProbeOutcome, ServiceError>> result_;
};

bool outcome_is(const std::expected<HomeProbeOutcome, ServiceError>& result, Kind kind) {
    return result && result->kind == kind;
}

}  // namespace

rt::Task<std::expected<HomeProbeOutcome, ServiceError>> exchange_home_probe(
    HomeAdmissionLink& link, mesh::EngineInbox& inbox, std::string host,
    const std::optional<config::SecretText>& access_password, rt::CancellationToken cancellation, rt::Clock& clock,
    RandomRead random) {
    auto attempt = new_home_attempt_id(random);
    if (!attempt) co_return std::unexpected(std::move(attempt.error()));
    vpn_messages::HomeAdmissionRequest record{
        .version = vpn_messages::kHomeControlVersion,
        .supported_capabilities = vpn_messages::kHomeCapabilities,
        .required_capabilities = vpn_messages::kHomeCapabilities,
        .attempt_id = *attempt,
        .operation = vpn_messages::HomeOperation::Probe,
        .mode = home_helper::HomePolicyMode::HomeOnly,
        .strict_dns = true,
        .session_id = std::nullopt,
        .known_policy_generation = 0,
        .access_password = std::nullopt,
        .sharing_hidden = false,
        .directory_revision = 0,
    };
    HeldHomeRequest held(std::move(record), access_password);
    if (auto encoded = held.encode(); !encoded) co_return std::unexpected(std::move(encoded.error()));
    const std::string label = identity::shorten_display_text(host);
    ProbeExchange exchange(std::move(held), std::move(host), link);
    HomeAttemptWaits waits{
        .cancellation = std::move(cancellation),
        .cancelled_text = kProbeCancelledText,
        .closed_text = kProbeResponseClosedText,
        .access = std::nullopt,
        .delivery_sees_cancellation = false,
    };
    rt::Task<std::expected<bool, ServiceError>> attempts =
        run_home_attempts(exchange, link, inbox, std::move(waits), clock);
    auto finished = co_await std::move(attempts);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    if (!*finished) {
        KLOG_WARN(kProbeLogTarget, "Home host did not answer the probe", field("host", label));
        co_return std::unexpected(ServiceError{ServiceError::HomeUnavailable{}});
    }
    auto result = std::move(*exchange.take_result());
    link.record_answer();
    KLOG_INFO(kProbeLogTarget, "Home host probe answered", field("host", label),
              field("admitted", outcome_is(result, Kind::Admitted)),
              field("password_required", outcome_is(result, Kind::PasswordRequired)),
              field("pairing_required", outcome_is(result, Kind::PairingRequired)));
    co_return std::move(result);
}

rt::Task<std::expected<HomeProbeOutcome, ServiceError>> probe_home_host(HomeProbeRequest request) {
    if (auto valid = pairing::validate_pairing_identity(request.host_identity); !valid)
        co_return std::unexpected(std::move(valid.error()));
    auto loaded = identity::load_or_create_identity(request.identity_path);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto identity = std::make_shared<const relay::crypto::IdentityKey>(std::move(*loaded));
    if (identity->text() == request.host_identity)
        co_return std::unexpected(ServiceError{ServiceError::Config{std::string(kProbeOwnHostText)}});

    rt::CancellationToken probe_token = request.cancellation.child_token();
    std::shared_ptr<rt::Clock> clock = request.clock ? request.clock : rt::system_clock();
    mesh::MeshEngineStart start{
        .seed_relays = std::move(request.seed_relays),
        .identity = identity,
        .requested_routes = {},
        .underlay_hook = nullptr,
        .peer_access = relay::access_control::single_identity_allow_list(request.host_identity),
        .status_hub = telemetry::new_status_hub(),
        .startup = probe_token,
        .clock = clock,
    };
    rt::Task<std::expected<mesh::RunningMeshEngine, ServiceError>> starting = mesh::run_mesh_engine(std::move(start));
    auto running = co_await std::move(starting);
    if (!running) co_return std::unexpected(std::move(running.error()));
    if (request.on_engine) request.on_engine(running->engine);

    std::shared_ptr<HomeAdmissionLink> link = engine_admission_link(running->engine, request.host_identity, clock);
    rt::Task<std::expected<HomeProbeOutcome, ServiceError>> exchanging =
        exchange_home_probe(*link, running->inbox, request.host_identity, request.access_password, probe_token, *clock);
    auto result = co_await std::move(exchanging);

    probe_token.cancel();
    link.reset();
    rt::Task<void> stopping = mesh::shutdown_mesh_engine(std::move(running->engine));
    co_await std::move(stopping);
    co_return std::move(result);
}

rt::Task<std::expected<HomeProbeOutcome, ServiceError>> probe_home_host(
    std::filesystem::path identity_path, std::string host_identity, std::optional<config::SecretText> access_password,
    std::vector<std::string> seed_relays, rt::CancellationToken cancellation) {
    HomeProbeRequest request{
        .identity_path = std::move(identity_path),
        .host_identity = std::move(host_identity),
        .access_password = std::move(access_password),
        .seed_relays = std::move(seed_relays),
        .cancellation = std::move(cancellation),
        .clock = nullptr,
        .on_engine = nullptr,
    };
    rt::Task<std::expected<HomeProbeOutcome, ServiceError>> probing = probe_home_host(std::move(request));
    co_return co_await std::move(probing);
}

}  // namespace korvane::mesh_vpn::service::home::probe
