// The messages between the two halves of a client's DNS-over-TCP
// connection: a query on the connection's query queue (16 slots) and an
// answer on its answer queue (1 slot). Each carries the query's Home budget
// reservation, so dropping the record, wherever it is, gives that share of
// the budget back. The bytes move from the frame assembler through the
// queues to the writer; nothing copies them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh_vpn/home_budget/home_budget.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

inline constexpr std::size_t kHomeDnsTcpQuerySlots = 16;
inline constexpr std::size_t kHomeDnsTcpAnswerSlots = 1;

struct HomeDnsTcpQuery {
    home_budget::HomeReservation reservation;
    // One frame's body: exactly the bytes its length prefix announced.
    std::vector<std::uint8_t> message;
};

struct HomeDnsTcpAnswer {
    // The answer's DNS message, written to the client as one frame.
    std::vector<std::uint8_t> message;
    // The reservation of the query it answers, moved from the query.
    home_budget::HomeReservation reservation;
};

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
