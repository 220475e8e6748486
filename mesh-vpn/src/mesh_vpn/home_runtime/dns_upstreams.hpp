// The Home runtime's two DNS upstream slots: where strict Home DNS sends the
// Home clients' queries. The network preflight fills both once the home
// resolver answered; strict Home DNS reads them. Each slot has its own
// lock for tasks; a writer takes them one after the other, TCP first.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/records/value_types.hpp"
#include "platform/runtime/rw_lock.hpp"

namespace korvane::mesh_vpn::home_runtime {

struct HomeDnsUpstreams {
    // The strict resolver when it answered over TCP too; none otherwise.
    platform::runtime::AsyncRwLock<std::optional<platform::records::SocketAddress>> tcp_upstream;
    // Every upstream, port 53, sorted and each once; empty until published.
    platform::runtime::AsyncRwLock<std::shared_ptr<const std::vector<platform::records::SocketAddress>>> upstream_list{
        std::in_place, std::make_shared<const std::vector<platform::records::SocketAddress>>()};
};

}  // namespace korvane::mesh_vpn::home_runtime
