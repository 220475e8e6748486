// The Home host's admission worker as the service loop runs it: the loop's
// `HomeAdmissionAnswer` over `answer_home_admission`, built once from what
// the host service holds (its mesh engine and the handles every worker
// shares). The loop gives each request, the identity its peer session
// proved and how it arrived; the worker answers over that peer session.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>

#include "mesh_vpn/service/home/home_admission_answer.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"

namespace korvane::mesh_vpn::service::loop {

// The host service sets `ServiceLoopContext::home_admission` to this.
HomeAdmissionAnswer home_admission_answer_over(std::shared_ptr<mesh::MeshEngine> engine,
                                               home::HomeAdmissionAnswerHandles handles);

}  // namespace korvane::mesh_vpn::service::loop
