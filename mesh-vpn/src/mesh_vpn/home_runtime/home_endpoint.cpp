#include "mesh_vpn/home_runtime/home_endpoint.hpp"

#include <utility>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "relay/circuit/peer_session_manager.hpp"

namespace korvane::mesh_vpn::home_runtime {

namespace network = corvat::network;

// The deadline of the recorded session: its own expiry, after which
// `active_peer_session_for` reports it changed.
HomeEndpointRecord::HomeEndpointRecord(std::weak_ptr<const HomeSecureSessionContext> context, std::string peer,
                                       network::ResolvedPeerSession resolved, PeerSessionBinding binding)
    : context_(std::move(context)),
      peer_(std::move(peer)),
      binding_(binding),
      recorded_{binding.session_expiry, peer_, resolved.registration, resolved.session},
      live_{std::move(resolved.active), resolved.session} {}

ServiceError no_live_home_endpoint() {
    return ServiceError{ServiceError::Security{"Home payload has no matching live authenticated endpoint"}};
}

std::expected<void, ServiceError> HomeEndpointRecord::check_live_endpoint(const HomeEndpointBinding& endpoint) const {
    if (!admission::home_authorization::bindings_match(endpoint.binding, binding_))
        return std::unexpected(no_live_home_endpoint());
    const std::shared_ptr<const HomeSecureSessionContext> context = context_.lock();
    if (!context) return std::unexpected(no_live_home_endpoint());
    return resolve_live_home_endpoint(*context, *this);
}

std::expected<void, ServiceError> resolve_live_home_endpoint(const HomeSecureSessionContext& context,
                                                             const HomeEndpointRecord& record) {
    if (context.cancel.is_cancelled() || !context.manager) return std::unexpected(no_live_home_endpoint());
    const auto check = network::active_peer_session_for(*context.manager, context.local_identity, record.recorded());
    if (!check || *check != network::PeerSessionCheck::Unchanged) return std::unexpected(no_live_home_endpoint());
    return {};
}

namespace {

// The local identity's active session with the peer that carries the
// expected identifier and expiry and has not expired, resolved with the
// identity's liveness watch.
std::optional<network::ResolvedPeerSession> resolve_home_endpoint(const HomeSecureSessionContext& context,
                                                                  std::string_view client_identity,
                                                                  const PeerSessionBinding& expected) {
    const network::NetworkManager& manager = *context.manager;
    const auto sessions = network::identity_peer_sessions(manager, context.local_identity);
    if (!sessions) return std::nullopt;
    std::shared_ptr<relay::session::AuthenticatedSession> found;
    if (auto outgoing = relay::circuit::usable_peer_session(*sessions, client_identity);
        outgoing && outgoing->session_id() == expected.session_key) {
        found = std::move(outgoing);
    } else if (auto incoming = relay::circuit::require_active_session(*sessions, expected.session_key); incoming) {
        found = std::move(*incoming);
    }
    if (!found || found->expiry() != expected.session_expiry) return std::nullopt;
    const network::PreparedPeerSession descriptor = network::describe_peer_session(*found, sessions);
    auto resolved =
        network::resolve_prepared_peer_session(manager, context.local_identity, client_identity, descriptor);
    if (!resolved || !*resolved) return std::nullopt;
    return std::move(**resolved);
}

}  // namespace

std::expected<HomeEndpointHandles, ServiceError> bind_home_endpoint(
    const HomeAuthorization& authorization, const std::shared_ptr<const HomeSecureSessionContext>& context,
    std::string_view client_identity, const PeerSessionBinding& expected) {
    if (!context || !context->manager || context->cancel.is_cancelled())
        return std::unexpected(no_live_home_endpoint());
    auto resolved = resolve_home_endpoint(*context, client_identity, expected);
    if (!resolved) return std::unexpected(no_live_home_endpoint());
    auto record =
        std::make_shared<HomeEndpointRecord>(context, std::string(client_identity), std::move(*resolved), expected);
    record->endpoint_ = std::make_shared<const HomeEndpointBinding>(
        HomeEndpointBinding{expected, record->live_, std::weak_ptr<const HomePeerLink>(record)});
    HomeEndpointHandles handles{authorization.with_endpoint(record->endpoint_), std::move(record)};
    if (auto authorized = authorize_home_payload(handles); !authorized) return std::unexpected(authorized.error());
    return handles;
}

std::expected<void, ServiceError> authorize_home_payload(const HomeEndpointHandles& handles) {
    if (!handles.record || handles.authorization.endpoint() != handles.record->endpoint())
        return std::unexpected(no_live_home_endpoint());
    return admission::home_authorization::check_home_authorization_current(handles.authorization);
}

}  // namespace korvane::mesh_vpn::home_runtime
