#include "mesh_vpn/service/home/home_admission_answer.hpp"

#include <string>
#include <utility>
#include <variant>

#include "corvat/network/peer_session_operations.hpp"
#include "mesh_vpn/admission/context/address_pool.hpp"
#include "mesh_vpn/admission/home_admission/admission_record.hpp"
#include "mesh_vpn/admission/home_admission/lifecycle.hpp"
#include "mesh_vpn/home_runtime/dns_observation_state.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/mesh/home_payload_send.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/admission/mesh_admission_services.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/home/presence_answer.hpp"
#include "mesh_vpn/tun/tunnel_addresses.hpp"
#include "platform/logging/logger.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::home {

namespace rt = platform::runtime;
namespace authz = mesh_vpn::admission::home_authorization;
namespace decision = mesh_vpn::admission::home_admission;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using mesh_vpn::admission::AdmissionEntryPtr;
using mesh_vpn::admission::AuthenticatedIdentity;
using platform::logging::field;
using vpn_messages::HomeAcceptance;
using vpn_messages::HomeAdmissionRequest;
using vpn_messages::HomeOperation;

namespace {

std::unexpected<ServiceError> security(std::string_view text) {
    return std::unexpected(ServiceError{ServiceError::Security{std::string(text)}});
}

std::string_view operation_name(HomeOperation operation) {
    switch (operation) {
        case HomeOperation::Initial: return "Initial";
        case HomeOperation::Replace: return "Replace";
        case HomeOperation::Renew: return "Renew";
        case HomeOperation::Probe: return "Probe";
    }
    return "Unknown";
}

std::string_view mode_name(home_helper::HomePolicyMode mode) {
    return mode == home_helper::HomePolicyMode::HomeInternet ? "HomeInternet" : "HomeOnly";
}

// Whether the host lets admitted clients use its internet connection.
errors::HomeInternetAvailability home_internet_availability(const mesh_vpn::admission::AdmissionContext& context) {
    const std::optional<mesh_vpn::home::HostHomePolicy> policy = context.home_host_policy();
    if (policy && policy->allow_home_internet) return errors::HomeInternetAvailable{};
    return errors::HomeInternetDenial::HostLanOnly;
}

vpn_messages::IpAddress tunnel_ipv4(const mesh_vpn::admission::AdmissionEntry& entry) {
    return asio::ip::address_v4(entry.tunnel_ipv4().octets());
}
vpn_messages::IpAddress tunnel_ipv6(const mesh_vpn::admission::AdmissionEntry& entry) {
    return asio::ip::address_v6(entry.tunnel_ipv6().bytes());
}

// The acceptance of an entry's lease for the attempt `attempt`: its tunnel
// addresses, its Home session and the client Home policy it was granted.
std::expected<HomeAcceptance, ServiceError> entry_acceptance(const mesh_vpn::admission::AdmissionEntry& entry,
                                                             const mesh_vpn::home::HomeAttemptId& attempt) {
    const auto record = decision::home_admission_record(entry);
    if (!entry.home() || !record || !record->policy()) return security(kAcceptedAuthorizationChangedText);
    const authz::HomeAuthorization& authorization = entry.home()->authorization;
    if (authorization.home_session_id() != record->session_id() ||
        authorization.policy_generation() != record->policy_generation())
        return security(kAcceptedAuthorizationChangedText);
    auto session = mesh_vpn::home::require_home_session_id(record->session_id());
    if (!session) return security(kAcceptedAuthorizationChangedText);
    return HomeAcceptance{.tunnel_ipv4 = tunnel_ipv4(entry),
                          .tunnel_ipv6 = tunnel_ipv6(entry),
                          .attempt_id = attempt,
                          .session_id = *session,
                          .policy = *record->policy(),
                          .host_name = std::nullopt,
                          .directory_available = false,
                          .dns_observation = std::nullopt,
                          .home_internet = std::nullopt};
}

// Both acceptances name the same lease: identifiers, tunnel addresses,
// generation, mode, DNS kind, routes, home networks and virtual DNS
// addresses, lists compared element by element in order.
bool same_lease(const HomeAcceptance& a, const HomeAcceptance& b) {
    const home_helper::HomeNetworkPolicy& p = a.policy;
    const home_helper::HomeNetworkPolicy& q = b.policy;
    static const std::vector<platform::records::IpNetwork> none;
    return a.session_id == b.session_id && a.attempt_id == b.attempt_id && a.tunnel_ipv4 == b.tunnel_ipv4 &&
           a.tunnel_ipv6 == b.tunnel_ipv6 && p.policy_generation == q.policy_generation && p.mode == q.mode &&
           p.dns_kind == q.dns_kind && (p.routes ? *p.routes : none) == (q.routes ? *q.routes : none) &&
           p.home_networks == q.home_networks && p.virtual_dns_endpoints == q.virtual_dns_endpoints;
}

class AnswerWorker {
public:
    AnswerWorker(AuthenticatedIdentity client, HomeAdmissionRequest request, HomeEndpointRecordBytes endpoint,
                 HomeAdmissionAnswerHandles handles)
        : client_(std::move(client)),
          request_(std::move(request)),
          endpoint_(std::move(endpoint)),
          handles_(std::move(handles)),
          identity_(identity::shorten_display_text(client_.text())) {}

    rt::Task<std::expected<void, ServiceError>> run(
        std::expected<decision::HomeAdmissionOutcome, ServiceError> decided) {
        if (!decided) {
            rt::Task<std::expected<void, ServiceError>> busy = failure_answer(decided.error());
            std::expected<void, ServiceError> busy_result = co_await std::move(busy);
            co_return busy_result;
        }
        if (auto* refused = std::get_if<decision::HomeAdmissionRefused>(&*decided)) {
            rt::Task<std::expected<void, ServiceError>> refusal = refuse(refused->refusal);
            std::expected<void, ServiceError> refusal_result = co_await std::move(refusal);
            co_return refusal_result;
        }
        if (auto* confirmed = std::get_if<decision::HomeAdmissionConfirmed>(&*decided)) {
            KLOG_DEBUG(kHomeLogTarget, "Home admission confirmed the current session", field("identity", identity_),
                       field("operation", operation_name(request_.operation)), field("mode", mode_name(request_.mode)));
            rt::Task<std::expected<void, ServiceError>> accepted = accept(confirmed->admission, true);
            std::expected<void, ServiceError> accepted_result = co_await std::move(accepted);
            co_return accepted_result;
        }
        if (auto* probe = std::get_if<decision::HomeProbeAdmitted>(&*decided)) {
            rt::Task<std::expected<void, ServiceError>> answered = answer_probe(*probe);
            std::expected<void, ServiceError> answered_result = co_await std::move(answered);
            co_return answered_result;
        }
        rt::Task<std::expected<void, ServiceError>> admitted =
            admit(std::move(std::get<decision::PreparedHomeAdmission>(*decided)));
        std::expected<void, ServiceError> admitted_result = co_await std::move(admitted);
        co_return admitted_result;
    }

private:
    mesh_vpn::admission::AdmissionContext& context() const { return *handles_.host->context; }

    rt::Task<std::expected<void, ServiceError>> deliver_circuit_only(vpn_messages::Bytes bytes) {
        rt::Task<std::expected<void, ServiceError>> sent = handles_.link->send_circuit_only(client_, std::move(bytes));
        std::expected<void, ServiceError> sent_result = co_await std::move(sent);
        co_return sent_result;
    }

    rt::Task<std::expected<void, ServiceError>> refuse(const errors::HomeRefusalRecord& refusal) {
        KLOG_WARN(kHomeLogTarget, "Home admission refused", field("identity", identity_),
                  field("operation", operation_name(request_.operation)), field("mode", mode_name(request_.mode)),
                  field("reason", errors::log_form(refusal.refusal)));
        if (refusal.refusal.kind() == HomeRefusalKind::AccessDenied && handles_.recent_activity)
            service::admission::record_recent_home_activity(*handles_.recent_activity, client_.text(),
                                                            refusal.refusal.detail_byte());
        if (auto live = handles_.link->require_live_endpoint(client_, endpoint_); !live)
            co_return std::unexpected(std::move(live.error()));
        if (request_.operation == HomeOperation::Initial || request_.operation == HomeOperation::Probe) {
            if (auto dropped = handles_.link->invalidate_peer_session(client_); !dropped)
                co_return std::unexpected(std::move(dropped.error()));
        }
        auto bytes = vpn_messages::encode_home_rejected(decision::home_rejection_message(refusal));
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        rt::Task<std::expected<void, ServiceError>> sent = deliver_circuit_only(std::move(*bytes));
        std::expected<void, ServiceError> sent_result = co_await std::move(sent);
        co_return sent_result;
    }

    // Busy "Home admission could not be prepared", for `error`; a failed
    // retirement's error, when given, is the worker's result once the
    // refusal was delivered.
    rt::Task<std::expected<void, ServiceError>> failure_answer(const ServiceError& error,
                                                               std::optional<ServiceError> retirement = std::nullopt) {
        KLOG_WARN(kHomeLogTarget, "Home admission could not be prepared", field("identity", identity_),
                  field("operation", operation_name(request_.operation)), field("mode", mode_name(request_.mode)),
                  field("error", errors::to_string(error)));
        const vpn_messages::HomeRejection rejection{.attempt_id = request_.attempt_id,
                                                    .refusal = HomeAdmissionRefusal(HomeRefusalKind::Busy),
                                                    .message = std::string(kHomeAdmissionNotPreparedText),
                                                    .current_session_id = std::nullopt,
                                                    .policy_generation = 0};
        auto bytes = vpn_messages::encode_home_rejected(rejection);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        if (auto live = handles_.link->require_live_endpoint(client_, endpoint_); !live)
            co_return std::unexpected(std::move(live.error()));
        if (auto dropped = handles_.link->invalidate_peer_session(client_); !dropped)
            co_return std::unexpected(std::move(dropped.error()));
        rt::Task<std::expected<void, ServiceError>> send = deliver_circuit_only(std::move(*bytes));
        std::expected<void, ServiceError> sent = co_await std::move(send);
        if (retirement) co_return std::unexpected(std::move(*retirement));
        co_return sent;
    }

    // Commit, forwarding on the device, lease confirmation; a failure after
    // the commit retires the admission and answers Busy.
    rt::Task<std::expected<void, ServiceError>> admit(decision::PreparedHomeAdmission prepared) {
        rt::Task<std::expected<AdmissionEntryPtr, ServiceError>> commit =
            decision::commit_home_admission(handles_.host->context, std::move(prepared));
        std::expected<AdmissionEntryPtr, ServiceError> entry = co_await std::move(commit);
        if (!entry) {
            rt::Task<std::expected<void, ServiceError>> busy = failure_answer(entry.error());
            std::expected<void, ServiceError> busy_result = co_await std::move(busy);
            co_return busy_result;
        }
        rt::Task<std::expected<void, ServiceError>> prepare = handles_.device->prepare_home_admission(*entry);
        std::expected<void, ServiceError> prepared_forwarding = co_await std::move(prepare);
        if (prepared_forwarding) prepared_forwarding = decision::confirm_home_lease(context(), *entry);
        if (!prepared_forwarding) {
            rt::Task<std::optional<ServiceError>> retire = withdraw(*entry);
            std::optional<ServiceError> retirement = co_await std::move(retire);
            rt::Task<std::expected<void, ServiceError>> busy =
                failure_answer(prepared_forwarding.error(), std::move(retirement));
            std::expected<void, ServiceError> busy_result = co_await std::move(busy);
            co_return busy_result;
        }
        rt::Task<std::expected<void, ServiceError>> accepted = accept(*entry, false);
        std::expected<void, ServiceError> accepted_result = co_await std::move(accepted);
        co_return accepted_result;
    }

    // Retires a committed admission whose preparation failed on the device
    // and takes it out of the tables; the retirement's error, if any (the
    // entry then waits in the retirement queue for the Home session task).
    rt::Task<std::optional<ServiceError>> withdraw(AdmissionEntryPtr entry) {
        rt::Task<std::expected<void, ServiceError>> retire = handles_.device->retire_home_admission(entry);
        std::expected<void, ServiceError> retired = co_await std::move(retire);
        bool evicted = false;
        {
            mesh_vpn::admission::AdmissionTableWrite table(context());
            if (entry->listed_locked()) {
                mesh_vpn::admission::evict_admission(*table, entry);
                evicted = true;
            }
        }
        if (evicted) mesh_vpn::admission::notify_admission_changed(context());
        if (!retired) co_return std::move(retired.error());
        decision::finish_home_retirement(context(), entry);
        co_return std::nullopt;
    }

    rt::Task<std::expected<void, ServiceError>> accept(AdmissionEntryPtr entry, bool confirmed) {
        auto answer = entry_acceptance(*entry, request_.attempt_id);
        if (!answer) co_return std::unexpected(std::move(answer.error()));

        const AdmissionEntryPtr live = mesh_vpn::admission::find_current_admission(context(), client_);
        if (!live) co_return security(kAcceptedLeaseNotCurrentText);
        auto current = entry_acceptance(*live, request_.attempt_id);
        if (!current || !same_lease(*answer, *current)) co_return security(kAcceptedAuthorizationChangedText);
        const authz::HomeAuthorization authorization = live->home()->authorization;

        if (auto begun = decision::confirm_home_lease(context(), live); !begun)
            co_return std::unexpected(std::move(begun.error()));
        auto bound = handles_.link->bind_endpoint(authorization, client_, endpoint_);
        if (!bound) co_return std::unexpected(std::move(bound.error()));

        auto observation = handles_.read_dns_observation(*bound);
        if (observation) {
            answer->dns_observation = *observation;
        } else {
            if (auto still = authz::check_home_authorization_current(bound->authorization); !still)
                co_return std::unexpected(std::move(still.error()));
            KLOG_WARN(kHomeLogTarget, "Home DNS observation is unavailable",
                      field("error", errors::to_string(observation.error())));
        }

        const errors::HomeInternetAvailability availability = home_internet_availability(context());
        if (request_.operation != HomeOperation::Renew) {
            KLOG_INFO(kHomeLogTarget, "Home admission accepted", field("identity", identity_),
                      field("operation", operation_name(request_.operation)), field("mode", mode_name(request_.mode)),
                      field("home_internet", errors::debug_form(availability)));
        }
        answer->home_internet = availability;
        complete_answer(*answer);
        auto bytes = vpn_messages::encode_home_accepted(*answer);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        if (auto endpoint = handles_.link->require_live_endpoint(client_, endpoint_); !endpoint)
            co_return std::unexpected(std::move(endpoint.error()));
        // A new lease starts on a fresh peer session: the one the request
        // came on goes, and the send under the new authorization sets up
        // the next. A confirmed session keeps its own and sends over it.
        if (!confirmed) {
            if (auto dropped = handles_.link->invalidate_peer_session(client_); !dropped)
                co_return std::unexpected(std::move(dropped.error()));
        }
        rt::Task<std::expected<void, ServiceError>> sent = handles_.link->send_authorized(
            confirmed ? bound->authorization : authorization, client_, std::move(*bytes));
        std::expected<void, ServiceError> sent_result = co_await std::move(sent);
        co_return sent_result;
    }

    // What every acceptance names of the host: its display name and whether
    // its Home directory runs.
    void complete_answer(HomeAcceptance& answer) const {
        if (const auto policy = context().home_host_policy(); policy && !policy->display_name.empty())
            answer.host_name = policy->display_name;
        answer.directory_available = handles_.directory_available;
    }

    // The probe's acceptance: the client Home policy it would get, over the
    // tunnel's first lease addresses (none is taken from the pool) and a
    // session identifier drawn for this answer alone, which names no
    // session.
    rt::Task<std::expected<void, ServiceError>> answer_probe(const decision::HomeProbeAdmitted& probe) {
        const auto pair =
            tun::home_tunnel_address_pair(asio::ip::address_v4(mesh_vpn::admission::kFirstLeasedAddress.octets()));
        if (!pair) co_return security(kProbeLacksAdmissionText);
        auto drawn = new_home_attempt_id();
        if (!drawn) co_return std::unexpected(std::move(drawn.error()));
        auto session = mesh_vpn::home::require_home_session_id(drawn->bytes());
        if (!session) co_return std::unexpected(std::move(session.error()));
        HomeAcceptance answer{.tunnel_ipv4 = pair->second,
                              .tunnel_ipv6 = pair->first,
                              .attempt_id = request_.attempt_id,
                              .session_id = *session,
                              .policy = probe.policy,
                              .host_name = std::nullopt,
                              .directory_available = false,
                              .dns_observation = std::nullopt,
                              .home_internet = std::nullopt};
        KLOG_INFO(kHomeLogTarget, "Home probe admitted without a lease", field("identity", identity_),
                  field("mode", mode_name(request_.mode)));
        answer.home_internet = home_internet_availability(context());
        complete_answer(answer);
        auto bytes = vpn_messages::encode_home_accepted(answer);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        if (auto live = handles_.link->require_live_endpoint(client_, endpoint_); !live)
            co_return std::unexpected(std::move(live.error()));
        if (auto dropped = handles_.link->invalidate_peer_session(client_); !dropped)
            co_return std::unexpected(std::move(dropped.error()));
        rt::Task<std::expected<void, ServiceError>> sent = deliver_circuit_only(std::move(*bytes));
        std::expected<void, ServiceError> sent_result = co_await std::move(sent);
        co_return sent_result;
    }

    AuthenticatedIdentity client_;
    HomeAdmissionRequest request_;
    HomeEndpointRecordBytes endpoint_;
    HomeAdmissionAnswerHandles handles_;
    std::string identity_;
};

class EngineHomeAnswerLink final : public HomeAnswerLink {
public:
    explicit EngineHomeAnswerLink(std::shared_ptr<mesh::MeshEngine> engine)
        : engine_(std::move(engine)),
          context_(std::make_shared<const home_runtime::HomeSecureSessionContext>(engine_session_context(*engine_))) {}

    std::expected<void, ServiceError> require_live_endpoint(const AuthenticatedIdentity& client,
                                                            const HomeEndpointRecordBytes& endpoint) override {
        return require_live_home_endpoint(*engine_, client.text(), endpoint);
    }

    // The service identity's peer session with the client, as
    // `invalidate_host_peer_session` drops it, and its errors mapped alike.
    std::expected<void, ServiceError> invalidate_peer_session(const AuthenticatedIdentity& client) override {
        auto dropped =
            corvat::network::invalidate_peer_session(*engine_->network, engine_->local_identity, client.text());
        if (!dropped) return std::unexpected(service::admission::peer_session_service_error(dropped.error()));
        return {};
    }

    rt::Task<std::expected<void, ServiceError>> send_circuit_only(const AuthenticatedIdentity& client,
                                                                  vpn_messages::Bytes payload) override {
        rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> send =
            mesh::send_circuit_only(engine_, client.key().bytes(), std::move(payload));
        std::expected<mesh::DeliveryReceipt, ServiceError> sent = co_await std::move(send);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return std::expected<void, ServiceError>{};
    }

    std::expected<home_runtime::HomeEndpointHandles, ServiceError> bind_endpoint(
        const authz::HomeAuthorization& authorization, const AuthenticatedIdentity& client,
        const HomeEndpointRecordBytes& endpoint) override {
        return home_runtime::bind_home_endpoint(authorization, context_, client.text(),
                                                authz::PeerSessionBinding{endpoint.expiry, endpoint.session_id});
    }

    rt::Task<std::expected<void, ServiceError>> send_authorized(authz::HomeAuthorization authorization,
                                                                const AuthenticatedIdentity& client,
                                                                vpn_messages::Bytes payload) override {
        const std::shared_ptr<const mesh::HomePeerRoute> route =
            mesh::engine_home_peer_route(engine_, client.key().bytes());
        rt::Task<std::expected<void, ServiceError>> send =
            mesh::send_guarded_home_payload(authorization, *route, std::move(payload));
        std::expected<void, ServiceError> send_result = co_await std::move(send);
        co_return send_result;
    }

private:
    std::shared_ptr<mesh::MeshEngine> engine_;
    // What endpoint records bound here reach the relay client through; it
    // lives as long as the link.
    std::shared_ptr<const home_runtime::HomeSecureSessionContext> context_;
};

}  // namespace

std::shared_ptr<HomeAnswerLink> engine_home_answer_link(std::shared_ptr<mesh::MeshEngine> engine) {
    return std::make_shared<EngineHomeAnswerLink>(std::move(engine));
}

std::expected<std::optional<home_runtime::HomeDnsObservation>, ServiceError> read_latest_home_dns_observation(
    const home_runtime::HomeEndpointHandles& handles) {
    auto reading = home_runtime::read_home_dns_observation(handles);
    if (!reading) return std::unexpected(std::move(reading.error()));
    if (!*reading) return std::optional<home_runtime::HomeDnsObservation>{};
    return std::optional<home_runtime::HomeDnsObservation>(home_runtime::home_dns_observation_snapshot(**reading));
}

rt::Task<std::expected<void, ServiceError>> answer_home_decision(
    AuthenticatedIdentity client, HomeAdmissionRequest request, HomeEndpointRecordBytes endpoint,
    HomeAdmissionAnswerHandles handles, std::expected<decision::HomeAdmissionOutcome, ServiceError> decided) {
    AnswerWorker worker(std::move(client), std::move(request), std::move(endpoint), std::move(handles));
    rt::Task<std::expected<void, ServiceError>> answered = worker.run(std::move(decided));
    std::expected<void, ServiceError> answered_result = co_await std::move(answered);
    co_return answered_result;
}

rt::Task<std::expected<void, ServiceError>> answer_home_admission(std::shared_ptr<mesh::MeshEngine> engine,
                                                                  AuthenticatedIdentity client,
                                                                  HomeAdmissionRequest request,
                                                                  HomeEndpointRecordBytes endpoint,
                                                                  HomeAdmissionAnswerHandles handles) {
    if (!handles.link) handles.link = engine_home_answer_link(engine);
    if (!handles.device) handles.device = std::make_shared<HomeAdmissionDevice>();
    // The request's peer session as Home admission checks it; the record
    // stays with this worker, which the binding refers to weakly.
    auto live = resolve_live_home_endpoint(*engine, client.text(), endpoint);
    if (!live) co_return std::unexpected(std::move(live.error()));
    const std::shared_ptr<const home_runtime::HomeEndpointRecord> record = live->record;
    auto binding = std::make_shared<const authz::HomeEndpointBinding>(authz::HomeEndpointBinding{
        record->binding(), record->live(), std::weak_ptr<const authz::HomePeerLink>(record)});
    rt::Task<std::expected<decision::HomeAdmissionOutcome, ServiceError>> decide = decision::home_admission_service(
        handles.host, request, decision::HomeRequestEndpoint{client, std::move(binding)}, handles.host_link);
    std::expected<decision::HomeAdmissionOutcome, ServiceError> decided = co_await std::move(decide);
    rt::Task<std::expected<void, ServiceError>> answered = answer_home_decision(
        std::move(client), std::move(request), std::move(endpoint), std::move(handles), std::move(decided));
    std::expected<void, ServiceError> result = co_await std::move(answered);
    co_return result;
}

}  // namespace korvane::mesh_vpn::service::home
