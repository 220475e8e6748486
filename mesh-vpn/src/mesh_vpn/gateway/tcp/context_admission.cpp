#include "mesh_vpn/gateway/tcp/context_admission.hpp"

#include <algorithm>

namespace korvane::mesh_vpn::gateway::tcp {

namespace {

tcpip::ip_wire::IpAddress wire_address(const asio::ip::address& address) {
    if (address.is_v4()) return tcpip::ip_wire::Ipv4Address(address.to_v4().to_bytes());
    return tcpip::ip_wire::Ipv6Address(address.to_v6().to_bytes());
}

class ContextAdmission final : public GatewayAdmission {
public:
    explicit ContextAdmission(admission::AdmissionContextPtr context) : context_(std::move(context)) {}

    std::shared_ptr<const void> admit_flow(const asio::ip::address& client, bool public_destination) override {
        return admission::forwarding_admission_for_address(*context_, wire_address(client), public_destination);
    }

private:
    admission::AdmissionContextPtr context_;
};

}  // namespace

GatewayAdmissionPtr context_gateway_admission(admission::AdmissionContextPtr context) {
    return std::make_shared<ContextAdmission>(std::move(context));
}

}  // namespace korvane::mesh_vpn::gateway::tcp
