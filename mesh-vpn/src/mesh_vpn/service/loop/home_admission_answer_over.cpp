#include "mesh_vpn/service/loop/home_admission_answer_over.hpp"

#include <utility>

namespace korvane::mesh_vpn::service::loop {

HomeAdmissionAnswer home_admission_answer_over(std::shared_ptr<mesh::MeshEngine> engine,
                                               home::HomeAdmissionAnswerHandles handles) {
    return [engine = std::move(engine), handles = std::move(handles)](vpn_messages::HomeAdmissionRequest request,
                                                                      mesh_vpn::admission::AuthenticatedIdentity client,
                                                                      mesh::DeliveryMetadata delivery) {
        return home::answer_home_admission(engine, std::move(client), std::move(request), std::move(delivery.session),
                                           handles);
    };
}

}  // namespace korvane::mesh_vpn::service::loop
