#include "mesh_vpn/admission/home_admission/home_admission_service.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "mesh_vpn/admission/home_admission/paired_approval.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/tun/tunnel_addresses.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

namespace {

namespace text = errors::home_refusal_text;
using errors::HomeAccessDenial;
using errors::HomeRefusalKind;
using home_authorization::HomeEndpointBinding;
using home_helper::HomePolicyMode;
using password_access::PasswordCheckOutcome;
using vpn_messages::HomeAdmissionRequest;
using vpn_messages::HomeOperation;
using Outcome = std::expected<HomeAdmissionOutcome, ServiceError>;

constexpr std::string_view kLogTarget = "mesh_vpn::admission::home_admission";

std::unexpected<ServiceError> state_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

std::unexpected<ServiceError> admission_state_unavailable() {
    return state_error("Home admission state is unavailable");
}

// Moves the offered password out of the request and overwrites the bytes
// the request held.
std::optional<config::SecretText> take_password(HomeAdmissionRequest& request) {
    if (!request.access_password) return std::nullopt;
    std::string& held = *request.access_password;
    config::SecretText secret(held);
    if (held.capacity() > 0) OPENSSL_cleanse(held.data(), held.capacity());
    request.access_password.reset();
    return secret;
}

bool capabilities_supported(const HomeAdmissionRequest& request) {
    constexpr auto known = vpn_messages::kHomeCapabilities;
    return request.version == vpn_messages::kHomeControlVersion && request.required_capabilities == known &&
           (request.supported_capabilities & known) == known;
}

bool asks_home_internet(const HomeAdmissionRequest& request) {
    return request.mode == HomePolicyMode::HomeInternet;
}

// The access check code of a password client against the approval record.
std::uint8_t password_access_code(const std::optional<HostApprovalRecord>& record, platform::runtime::Instant now) {
    if (!record) return errors::kAccessPending;
    if (now >= record->valid_until) return errors::kAccessPending;
    if (!record->password_access) return errors::kAccessDeviceNotAllowed;
    if (!record->confirmed) return errors::kAccessPending;
    return errors::kAccessAllowed;
}

std::expected<HomeIdBytes, ServiceError> draw_session_id() {
    HomeIdBytes id{};
    std::size_t filled = 0;
    while (filled < id.size()) {
        const ssize_t got = ::getrandom(id.data() + filled, id.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return state_error(std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    const auto checked = home::require_home_session_id(id);
    if (!checked) return std::unexpected(checked.error());
    return id;
}

HomeAdmissionOutcome refused(HomeRefusalRecord record) {
    return HomeAdmissionRefused{std::move(record)};
}

class Decision {
public:
    Decision(std::shared_ptr<HomeAdmissionHost> host, HomeAdmissionRequest request, HomeRequestEndpoint endpoint,
             std::shared_ptr<const HomeHostLink> host_link)
        : host_(std::move(host)),
          context_(*host_->context),
          request_(std::move(request)),
          endpoint_(std::move(endpoint)),
          host_link_(std::move(host_link)) {
        offered_ = take_password(request_);
    }

    // Decides; `self` owns this decision until the task ends, so that the
    // task is the only coroutine the decision takes.
    platform::runtime::Task<Outcome> run(std::unique_ptr<Decision> self);

private:
    const HomeIdBytes& attempt() const { return request_.attempt_id.bytes(); }
    HomeAdmissionOutcome refuse(HomeRefusalKind kind, std::string_view message, std::uint8_t detail = 0) const {
        return refused(errors::home_refusal_with_text(attempt(), kind, detail, message));
    }
    HomeAdmissionOutcome refuse_code(std::uint8_t code) const {
        return refused(errors::home_refusal_message(attempt(), code));
    }
    std::expected<void, ServiceError> endpoint_live() const {
        if (!endpoint_.binding) {
            return std::unexpected(
                ServiceError{ServiceError::Security{"Home payload has no matching live authenticated endpoint"}});
        }
        return require_live_home_endpoint(*endpoint_.binding);
    }
    std::string client() const { return identity::shorten_display_text(endpoint_.device.text()); }

    // Steps before the device's lock: capabilities, host link, route and
    // approval. A refusal, or none to go on.
    std::optional<HomeAdmissionOutcome> admission_gate();
    // The live admission, once the policy and network checks passed: an
    // answer, or none to go on to a new admission.
    std::optional<Outcome> current_admission();
    Outcome new_admission();

    std::shared_ptr<HomeAdmissionHost> host_;
    AdmissionContext& context_;
    HomeAdmissionRequest request_;
    HomeRequestEndpoint endpoint_;
    std::shared_ptr<const HomeHostLink> host_link_;
    std::optional<config::SecretText> offered_;

    HomeAccessRoute route_ = HomeAccessRoute::Paired;
    std::optional<PasswordProof> proof_;
    std::optional<home::HostHomePolicy> policy_;
    std::uint64_t generation_ = 0;
    AdmissionEntryPtr replaces_;
};

std::optional<HomeAdmissionOutcome> Decision::admission_gate() {
    if (!capabilities_supported(request_)) return refuse(HomeRefusalKind::UpdateRequired, text::capabilities);

    if (host_link_) {
        switch (host_link_->home_host_link_state()) {
            case kHostLinkReady: break;
            case kHostLinkNotLinked:
                return refuse(HomeRefusalKind::AccessDenied, text::host_not_linked,
                              static_cast<std::uint8_t>(HomeAccessDenial::HostNotLinked));
            default:
                return refuse(HomeRefusalKind::AccessDenied, text::host_not_ready,
                              static_cast<std::uint8_t>(HomeAccessDenial::PolicyPending));
        }
    }

    const auto lists = context_.device_access_lists();
    route_ = on_paired_route(lists.get(), endpoint_.device) ? HomeAccessRoute::Paired : HomeAccessRoute::Password;
    const bool lan_only = context_.host_access() == config::HostAccessMode::lan_only;

    if (route_ == HomeAccessRoute::Password) {
        if (!password_access_enabled(context_)) {
            return refuse(HomeRefusalKind::AccessDenied, offered_ ? text::no_password_access : text::device_not_allowed,
                          static_cast<std::uint8_t>(HomeAccessDenial::DeviceNotAllowed));
        }
        if (asks_home_internet(request_) && lan_only) return refuse_code(errors::kAccessHomeInternetRefused);
        const auto code = password_access_code(context_.host_approval_record(), context_.clock().now());
        if (code != errors::kAccessAllowed) return refuse_code(code);
        return std::nullopt;
    }

    if (asks_home_internet(request_) && lan_only) return refuse_code(errors::kAccessHomeInternetRefused);
    const auto record = context_.host_approval_record();
    const auto code = record ? check_paired_device_approval(*record, endpoint_.device, context_.clock().now())
                             : errors::kAccessPending;
    if (code != errors::kAccessAllowed) return refuse_code(code);
    return std::nullopt;
}

platform::runtime::Task<Outcome> Decision::run([[maybe_unused]] std::unique_ptr<Decision> self) {
    if (auto live = endpoint_live(); !live) co_return std::unexpected(std::move(live.error()));
    if (auto refusal = admission_gate()) co_return std::move(*refusal);
    if (auto live = endpoint_live(); !live) co_return std::unexpected(std::move(live.error()));

    auto ticket = host_->locks->enter(endpoint_.device.text());
    if (!ticket) co_return std::unexpected(std::move(ticket.error()));
    auto locking = ticket->lock();
    auto device_lock = co_await std::move(locking);
    if (!device_lock) co_return std::unexpected(std::move(device_lock.error()));

    if (auto live = endpoint_live(); !live) co_return std::unexpected(std::move(live.error()));

    if (route_ == HomeAccessRoute::Password) {
        std::optional<PasswordProof> current_proof;
        std::optional<HomeIdBytes> current_session;
        if (const auto entry = find_current_admission(context_, endpoint_.device); entry && entry->home()) {
            const auto& home = *entry->home();
            const auto& stored = home.proof ? home.proof : entry->password_proof();
            if (stored && password_access::is_current_password_generation(*context_.protection(), *stored)) {
                current_proof = stored;
                current_session = home.authorization.home_session_id();
            }
        }
        if (request_.operation == HomeOperation::Renew &&
            !(current_proof && request_.session_id && request_.session_id->bytes() == *current_session)) {
            co_return refuse(HomeRefusalKind::StaleSession, text::session_expired);
        }
        auto verifying = password_access::verify_access_password(context_.protection(), endpoint_.device,
                                                                 std::move(offered_), current_proof);
        offered_.reset();
        auto checked = co_await std::move(verifying);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        switch (checked->outcome) {
            case PasswordCheckOutcome::Accepted:
                if (!current_proof) {
                    KLOG_INFO(kLogTarget, "Home access password accepted",
                              platform::logging::field("client", client()));
                }
                proof_ = checked->proof;
                break;
            case PasswordCheckOutcome::Missing:
                co_return refuse(HomeRefusalKind::PasswordRequired, text::password_required);
            case PasswordCheckOutcome::Limited:
                KLOG_WARN(kLogTarget, "Home access password attempts limited",
                          platform::logging::field("client", client()));
                co_return refuse(HomeRefusalKind::Busy, text::password_limited);
            case PasswordCheckOutcome::Rejected:
                KLOG_WARN(kLogTarget, "Home access password rejected", platform::logging::field("client", client()));
                co_return refuse(HomeRefusalKind::PasswordRejected, text::password_rejected);
            case PasswordCheckOutcome::Unavailable:
            case PasswordCheckOutcome::NotRequired:
                // The verifier went away or changed while the check ran.
                co_return refuse(HomeRefusalKind::AccessDenied, text::no_password_access,
                                 static_cast<std::uint8_t>(HomeAccessDenial::DeviceNotAllowed));
        }
    }
    offered_.reset();

    policy_ = context_.home_host_policy();
    if (!policy_) co_return refuse(HomeRefusalKind::UpdateRequired, text::policy_not_configured);
    generation_ = policy_->generation.value;

    {
        auto checking = host_->network->check(*policy_);
        auto network = co_await std::move(checking);
        if (!network) co_return refuse(HomeRefusalKind::InvalidPolicy, text::network_review);
    }

    if (auto live = endpoint_live(); !live) co_return std::unexpected(std::move(live.error()));

    if (auto settled = current_admission()) co_return std::move(*settled);
    co_return new_admission();
}

std::optional<Outcome> Decision::current_admission() {
    const auto live = find_current_admission(context_, endpoint_.device);
    if (!live) {
        if (request_.operation == HomeOperation::Replace || request_.operation == HomeOperation::Renew)
            return refuse(HomeRefusalKind::StaleSession, text::session_expired);
        return std::nullopt;
    }
    const auto record = home_admission_record(*live);
    if (!record) return refuse(HomeRefusalKind::StaleSession, text::legacy_lease);
    const auto& authorization = live->home()->authorization;
    const auto& binding = endpoint_.binding->binding;

    const auto confirm = [&]() -> std::optional<Outcome> {
        if (auto check = endpoint_live(); !check) return std::unexpected(std::move(check.error()));
        if (auto rebound = home_authorization::rebind_home_authorization(authorization, binding); !rebound)
            return std::unexpected(std::move(rebound.error()));
        return std::nullopt;
    };

    if (const auto stored = record->request_for_attempt(request_.attempt_id)) {
        if (!(*stored == request_)) return refuse(HomeRefusalKind::InvalidRenewal, text::attempt_reused);
        if (record->policy_generation() != generation_)
            return refuse(HomeRefusalKind::StalePolicy, text::policy_changed);
        if (auto failed = confirm()) return std::move(*failed);
        if (auto touched = touch_admission(context_, *live); !touched)
            return std::unexpected(std::move(touched.error()));
        return HomeAdmissionConfirmed{live, record};
    }

    if (request_.operation == HomeOperation::Initial || request_.operation == HomeOperation::Probe) {
        return refused(errors::home_reconnect_refusal(attempt(), record->session_id(), generation_));
    }
    if (!request_.session_id || request_.session_id->bytes() != record->session_id())
        return refuse(HomeRefusalKind::StaleSession, text::session_changed);

    if (request_.operation == HomeOperation::Renew) {
        if (request_.mode != record->mode() || request_.strict_dns != record->strict_dns() ||
            request_.known_policy_generation != generation_ || record->policy_generation() != generation_) {
            return refuse(HomeRefusalKind::InvalidRenewal, text::renewal_policy);
        }
        if (auto failed = confirm()) return std::move(*failed);
        record->store_renewal(request_);
        publish_sharing_change(*host_->sharing, *record, request_.directory_revision, request_.sharing_hidden);
        if (auto touched = touch_admission(context_, *live); !touched)
            return std::unexpected(std::move(touched.error()));
        return HomeAdmissionConfirmed{live, record};
    }

    // Replace: only from a peer session other than the live one's.
    if (home_authorization::require_home_session_binding(authorization, binding))
        return refuse(HomeRefusalKind::InvalidRenewal, text::replacement_endpoint);
    replaces_ = live;
    return std::nullopt;
}

Outcome Decision::new_admission() {
    if (request_.known_policy_generation != 0 && request_.known_policy_generation != generation_)
        return refuse(HomeRefusalKind::StalePolicy, text::generation_changed);
    if (asks_home_internet(request_) && !policy_->allow_home_internet)
        return refuse(HomeRefusalKind::HomeInternetRefused, text::lan_only,
                      static_cast<std::uint8_t>(errors::HomeInternetDenial::HostLanOnly));

    auto policy = host_->derive_policy(*policy_, request_.mode, request_.strict_dns);
    if (!policy) return std::unexpected(std::move(policy.error()));
    if (request_.operation == HomeOperation::Probe) return HomeProbeAdmitted{std::move(*policy), generation_};

    auto address = allocate_vpn_host_address(context_.address_pool());
    if (!address) return refuse(HomeRefusalKind::AddressCapacity, text::address_capacity);
    const auto pair = tun::home_tunnel_address_pair(asio::ip::address_v4(address->address().octets()));
    if (!pair) return admission_state_unavailable();

    auto session_id = draw_session_id();
    if (!session_id) return std::unexpected(std::move(session_id.error()));

    home_authorization::HomeLeaseRecord lease{*session_id, generation_, static_cast<std::uint8_t>(policy->dns_kind)};
    // The lease's handle names no endpoint: its flows bind their own, and a
    // renewal on another peer session rebinds it without leaving it stale.
    auto authorization =
        home_authorization::create_home_authorization(context_.shared_clock(), lease, endpoint_.binding->binding);
    const auto counter = context_.admission_counter().fetch_add(1);
    const auto now = admission_clock_millis(context_);
    const auto ipv6 = address->ipv6();
    return PreparedHomeAdmission{.request = std::move(request_),
                                 .device = endpoint_.device,
                                 .session_id = *session_id,
                                 .address = std::move(*address),
                                 .tunnel_ipv6 = ipv6,
                                 .policy = std::move(*policy),
                                 .authorization = std::move(authorization),
                                 .endpoint = endpoint_.binding,
                                 .route = route_,
                                 .proof = proof_,
                                 .policy_generation = generation_,
                                 .admission_counter = counter,
                                 .admission_clock = now,
                                 .replaces = replaces_};
}

}  // namespace

std::expected<void, ServiceError> require_live_home_endpoint(const HomeEndpointBinding& endpoint) {
    const auto link = endpoint.link.lock();
    if (!link) {
        return std::unexpected(
            ServiceError{ServiceError::Security{"Home payload has no matching live authenticated endpoint"}});
    }
    return home_authorization::check_live_home_endpoint(*link, endpoint);
}

platform::runtime::Task<std::expected<HomeAdmissionOutcome, ServiceError>> home_admission_service(
    std::shared_ptr<HomeAdmissionHost> host, HomeAdmissionRequest request, HomeRequestEndpoint endpoint,
    std::shared_ptr<const HomeHostLink> host_link) {
    auto decision =
        std::make_unique<Decision>(std::move(host), std::move(request), std::move(endpoint), std::move(host_link));
    auto& running = *decision;
    return running.run(std::move(decision));
}

vpn_messages::HomeRejection home_rejection_message(const HomeRefusalRecord& refusal) {
    vpn_messages::HomeRejection rejection{
        .attempt_id = *home::require_home_attempt_id(refusal.attempt_id),
        .refusal = refusal.refusal,
        .message = errors::log_form(refusal.refusal),
        .current_session_id = std::nullopt,
        .policy_generation = refusal.policy_generation.value_or(0),
    };
    if (refusal.current_session_id) {
        if (auto id = home::require_home_session_id(*refusal.current_session_id)) rejection.current_session_id = *id;
    }
    return rejection;
}

std::shared_ptr<HomeAdmissionRecord> new_home_admission_record(const PreparedHomeAdmission& prepared) {
    return std::make_shared<HomeAdmissionRecord>(
        prepared.request, prepared.session_id, prepared.policy_generation,
        std::make_shared<const home_helper::HomeNetworkPolicy>(prepared.policy));
}

}  // namespace korvane::mesh_vpn::admission::home_admission
