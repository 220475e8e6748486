// A Home client's live authenticated endpoint on the Home host: the peer
// session the relay client resolved for the client's identity, kept as a
// `HomeEndpointRecord` that is also the authorization's `HomePeerLink`, and
// the pair of an authorization and its record (`HomeEndpointHandles`) that
// every Home payload and flow is checked against.
//
// The record refers to the host's secure-session context (its relay
// client, its local identity and its cancellation token) only weakly: once
// the context is gone, or its token fired, the record authorizes nothing.
// The identity a record stands for is the one its peer session proved,
// never one a message names.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "corvat/network/peer_session_operations.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/cancellation.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::mesh_vpn::home_runtime {

using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::HomeEndpointBinding;
using admission::home_authorization::HomePeerLink;
using admission::home_authorization::PeerSessionBinding;
using errors::ServiceError;

// The Home host's relay client as the endpoint checks reach it.
struct HomeSecureSessionContext {
    std::shared_ptr<corvat::network::NetworkManager> manager;
    // The host's registered identity text.
    std::string local_identity;
    platform::runtime::CancellationToken cancel;
};

// Security "Home payload has no matching live authenticated endpoint".
ServiceError no_live_home_endpoint();

struct HomeEndpointHandles;

class HomeEndpointRecord final : public HomePeerLink {
public:
    HomeEndpointRecord(std::weak_ptr<const HomeSecureSessionContext> context, std::string peer,
                       corvat::network::ResolvedPeerSession resolved, PeerSessionBinding binding);

    const std::string& peer_identity() const override { return peer_; }
    std::expected<void, ServiceError> check_live_endpoint(const HomeEndpointBinding& endpoint) const override;

    const PeerSessionBinding& binding() const { return binding_; }
    const corvat::network::RecordedPeerSession& recorded() const { return recorded_; }
    const std::weak_ptr<const HomeSecureSessionContext>& context() const { return context_; }
    // The session's liveness, as the relay client resolved it.
    const corvat::network::peer_sessions::LivePeerSessionHandle& live() const { return live_; }
    // What the authorization handle carries: the binding, the session's
    // liveness and a weak reference to this record.
    const std::shared_ptr<const HomeEndpointBinding>& endpoint() const { return endpoint_; }

private:
    friend std::expected<HomeEndpointHandles, ServiceError> bind_home_endpoint(
        const HomeAuthorization&, const std::shared_ptr<const HomeSecureSessionContext>&, std::string_view,
        const PeerSessionBinding&);

    std::weak_ptr<const HomeSecureSessionContext> context_;
    std::string peer_;
    PeerSessionBinding binding_;
    corvat::network::RecordedPeerSession recorded_;
    corvat::network::peer_sessions::LivePeerSessionHandle live_;
    std::shared_ptr<const HomeEndpointBinding> endpoint_;
};

// An authorization bound to its client's live endpoint. The handles keep
// the record alive; the authorization's endpoint refers to it weakly.
struct HomeEndpointHandles {
    HomeAuthorization authorization;
    std::shared_ptr<const HomeEndpointRecord> record;
};

// Resolves the client's active peer session whose identifier and expiry
// are the expected binding's and that has not expired, and binds the
// authorization to it; the pair must then pass `authorize_home_payload`.
// "Home payload has no matching live authenticated endpoint" when the
// context's token fired or nothing matches (the cause is dropped), else
// the authorization's own error.
std::expected<HomeEndpointHandles, ServiceError> bind_home_endpoint(
    const HomeAuthorization& authorization, const std::shared_ptr<const HomeSecureSessionContext>& context,
    std::string_view client_identity, const PeerSessionBinding& expected);

// Success while the context's token has not fired and the record's session
// is still the local identity's active one with the peer
// (`active_peer_session_for`); else the live-endpoint error.
std::expected<void, ServiceError> resolve_live_home_endpoint(const HomeSecureSessionContext& context,
                                                             const HomeEndpointRecord& record);

// The check before a Home payload is sent or a Home flow goes on: the
// authorization current, bound to this record, and the record live.
std::expected<void, ServiceError> authorize_home_payload(const HomeEndpointHandles& handles);

}  // namespace korvane::mesh_vpn::home_runtime
