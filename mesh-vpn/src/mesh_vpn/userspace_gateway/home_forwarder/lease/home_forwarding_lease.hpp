// What a Home forwarder reads of an admitted Home client's lease: the
// client's tunnel addresses and its Home session record, read afresh at
// every look (the admission may replace or clear it), with the record's
// authorization handle, host DNS policy, admitted policy and selected home
// interface, each of which may be missing.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "platform/records/value_types.hpp"
#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder {

using admission::home_authorization::HomeAuthorization;
using tcpip::ip_wire::IpAddress;
using tcpip::ip_wire::IpCidr;
using tcpip::ip_wire::IpEndpoint;
using tcpip::ip_wire::Ipv4Address;
using tcpip::ip_wire::Ipv6Address;

// Service-state "Home forwarder state is unavailable" and "Home forwarder
// was cancelled".
errors::ServiceError err_home_forwarder_state_unavailable();
errors::ServiceError err_home_forwarder_cancelled();

// How an admitted client's Home DNS is answered: three kinds, the first of
// which has two forms that carry their resolver inline.
enum class HomeDnsKind : std::uint8_t { Resolver, CurrentNetwork, ResolverPlan };

// The host's DNS policy for one lease: a strict resolver or an accepted
// loopback resolver (inline), the current network's DNS (nothing), or a
// shared resolver plan. Strict Home DNS reads it; the forwarder only looks
// at its kind.
struct HomeHostDnsPolicy {
    enum class Form : std::uint8_t { StrictResolver, LoopbackResolver, CurrentNetwork, ResolverPlan };
    Form form = Form::StrictResolver;
    // The inline forms' resolver.
    std::optional<IpEndpoint> resolver;
    // The shared plan's resolvers, in order.
    std::shared_ptr<const std::vector<IpEndpoint>> plan;

    HomeDnsKind kind() const;
};

// What the client was admitted with: its address lists and routes, its DNS
// kind and the virtual DNS addresses its lease may query on port 53.
struct HomeAdmittedPolicy {
    std::vector<IpCidr> addresses;
    std::vector<IpCidr> routes;
    HomeDnsKind dns_kind = HomeDnsKind::Resolver;
    std::vector<IpAddress> virtual_dns_endpoints;
    friend bool operator==(const HomeAdmittedPolicy&, const HomeAdmittedPolicy&) = default;
};

// A client's Home session record as the admission hands it over.
struct HomeForwardingSession {
    std::optional<HomeAuthorization> authorization;
    // The admitted policy the authorization was issued for; the session's
    // own must equal it.
    std::optional<HomeAdmittedPolicy> authorized_policy;
    std::optional<HomeHostDnsPolicy> host_dns;
    std::optional<HomeAdmittedPolicy> admitted;
    // The selected home interface and its approved networks (for the
    // client's multicast-DNS scope).
    std::optional<std::string> selected_interface;
    std::vector<platform::records::IpNetwork> approved_networks;
};

// The shared lease context of one accepted client.
class HomeForwardingLease {
public:
    HomeForwardingLease(Ipv4Address tunnel_ipv4, Ipv6Address tunnel_ipv6,
                        std::shared_ptr<const HomeForwardingSession> session)
        : tunnel_ipv4_(tunnel_ipv4), tunnel_ipv6_(tunnel_ipv6), session_(std::move(session)) {}

    Ipv4Address tunnel_ipv4() const { return tunnel_ipv4_; }
    Ipv6Address tunnel_ipv6() const { return tunnel_ipv6_; }

    // The current session record; null when the lease has none.
    std::shared_ptr<const HomeForwardingSession> session() const {
        std::lock_guard lock(mutex_);
        return session_;
    }
    void replace_session(std::shared_ptr<const HomeForwardingSession> session) {
        std::lock_guard lock(mutex_);
        session_ = std::move(session);
    }
    // The session's authorization handle, or none.
    std::optional<HomeAuthorization> authorization_handle() const;

private:
    const Ipv4Address tunnel_ipv4_;
    const Ipv6Address tunnel_ipv6_;
    mutable std::mutex mutex_;
    std::shared_ptr<const HomeForwardingSession> session_;
};

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder
