#include "mesh_vpn/service/loop/service_loop.hpp"

#include "mesh_vpn/service/home/presence_answer.hpp"

namespace korvane::mesh_vpn::service::loop {

PresenceAnswer presence_answer_over(mesh_vpn::admission::AdmissionContextPtr context) {
    return [context = std::move(context)](mesh_vpn::admission::AuthenticatedIdentity client,
                                          vpn_messages::HomePresenceProbe probe) {
        return home::answer_presence_probe(context, std::move(client), std::move(probe));
    };
}

}  // namespace korvane::mesh_vpn::service::loop
