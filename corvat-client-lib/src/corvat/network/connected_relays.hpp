// Which relays the network manager is connected to right now: one entry per
// live QUIC connection of its pool, however many names the pool keeps it
// under, with how long that connection took to set up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::corvat::network {

struct NetworkManager;

struct ConnectedRelay {
    std::string relay;
    std::uint64_t connect_latency_ms = 0;
    friend bool operator==(const ConnectedRelay&, const ConnectedRelay&) = default;
};

// Sorted by relay name in byte order; a connection known by several names
// is listed under the first of them in that order.
std::vector<ConnectedRelay> distinct_connected_relays(const NetworkManager& manager);

}  // namespace korvane::corvat::network
