// The Home admission decision: what a Home host answers to one admission
// request of a paired device or a password client. It checks the device's
// live endpoint, protocol capabilities, the host's account link, the access
// route (paired or password) with the host approval record or the access
// password, the Home host policy and the host's network, then looks at the
// device's live admission: a retried attempt or a renewal confirms it, a
// new admission is prepared (lease address, Home session, client Home
// policy and an authorization not yet installed) for the admission worker
// to complete and commit. A presence probe runs the same checks and the
// policy derivation and is answered without a lease.
//
// The decisions of one device run strictly one after another (the device's
// admission lock), those of different devices in parallel. Dropping a
// decision at any wait releases every lock, permit and address it holds.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/admission/home_admission/admission_locks.hpp"
#include "mesh_vpn/admission/home_admission/admission_record.hpp"
#include "mesh_vpn/admission/home_admission/host_interfaces.hpp"
#include "mesh_vpn/errors/home_refusal_record.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

using errors::HomeRefusalRecord;
using errors::ServiceError;

// What Home admission shares for the life of the host: the admission
// context and the parts of the Home runtime and setup it decides with.
struct HomeAdmissionHost {
    AdmissionContextPtr context;
    std::shared_ptr<HomeAdmissionLocks> locks = new_home_admission_locks();
    std::shared_ptr<HomeNetworkCheck> network;
    ClientHomePolicyDerivation derive_policy;
    std::shared_ptr<HomeSharingSignal> sharing = std::make_shared<HomeSharingSignal>();
};

// The peer session a request came on, and the device identity that
// session authenticated.
struct HomeRequestEndpoint {
    AuthenticatedIdentity device;
    std::shared_ptr<const home_authorization::HomeEndpointBinding> binding;
};

enum class HomeAccessRoute : std::uint8_t { Paired, Password };

struct HomeAdmissionRefused {
    HomeRefusalRecord refusal;
};

// The device's live admission stands (a retried attempt, or a renewal).
struct HomeAdmissionConfirmed {
    AdmissionEntryPtr admission;
    std::shared_ptr<HomeAdmissionRecord> record;
};

// A new admission ready to be completed and committed.
struct PreparedHomeAdmission {
    vpn_messages::HomeAdmissionRequest request;  // without the access password
    AuthenticatedIdentity device;
    HomeIdBytes session_id{};
    AddressLease address;
    Ipv6Address tunnel_ipv6;
    home_helper::HomeNetworkPolicy policy;
    // Inactive, and without an endpoint.
    home_authorization::HomeAuthorization authorization;
    // The live peer session the request came on.
    std::shared_ptr<const home_authorization::HomeEndpointBinding> endpoint;
    HomeAccessRoute route = HomeAccessRoute::Paired;
    std::optional<PasswordProof> proof;
    std::uint64_t policy_generation = 0;
    std::uint64_t admission_counter = 0;
    std::uint64_t admission_clock = 0;
    // The live admission a `Replace` supersedes.
    AdmissionEntryPtr replaces;
};

// A presence probe that passed every check: the client Home policy it
// would get and the policy generation. No address, session or
// authorization is taken.
struct HomeProbeAdmitted {
    home_helper::HomeNetworkPolicy policy;
    std::uint64_t policy_generation = 0;
};

using HomeAdmissionOutcome =
    std::variant<HomeAdmissionRefused, HomeAdmissionConfirmed, PreparedHomeAdmission, HomeProbeAdmitted>;

// Success while the endpoint's peer session is still the peer's live
// authenticated session; `Security` "Home payload has no matching live
// authenticated endpoint" otherwise (also once its relay link is gone).
std::expected<void, ServiceError> require_live_home_endpoint(const home_authorization::HomeEndpointBinding& endpoint);

// Decides one request. `host_link` is the Home runtime's account link, if
// the host has one.
platform::runtime::Task<std::expected<HomeAdmissionOutcome, ServiceError>> home_admission_service(
    std::shared_ptr<HomeAdmissionHost> host, vpn_messages::HomeAdmissionRequest request, HomeRequestEndpoint endpoint,
    std::shared_ptr<const HomeHostLink> host_link);

// The Home rejection message for a refusal: its kind, detail and the two
// ReconnectRequired values; the message field carries the refusal's log
// form ("AccessDenied(DeviceNotAllowed)"), never the host's own message.
vpn_messages::HomeRejection home_rejection_message(const HomeRefusalRecord& refusal);

// The admission data a commit keeps with the lease of a prepared admission.
std::shared_ptr<HomeAdmissionRecord> new_home_admission_record(const PreparedHomeAdmission& prepared);

}  // namespace korvane::mesh_vpn::admission::home_admission
