// The records the gateway's UDP and DNS tasks hand each other: the key of a UDP
// session, an answer on its way back into the stack, and the notice of a
// session's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hashing/siphash.hpp"
#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::mesh_vpn::gateway {

using tcpip::ip_wire::IpEndpoint;

// The client's source socket address and the destination it addressed,
// compared in full (family, address and port).
struct UdpFlowKey {
    IpEndpoint source;
    IpEndpoint destination;
    friend bool operator==(const UdpFlowKey&, const UdpFlowKey&) = default;
};

// SipHash of a flow key under a key of the table's own, drawn at random
// when the table is made.
class UdpFlowKeyHash {
public:
    UdpFlowKeyHash() : hash_(platform::hashing::fresh_table_key()) {}
    std::size_t operator()(const UdpFlowKey& key) const;

private:
    platform::hashing::KeyedHash hash_;
};

// An answer for a client: `from` is the address it must appear to come
// from (the destination the client addressed), `to` the client's.
struct UdpResponse {
    std::vector<std::uint8_t> payload;
    IpEndpoint from;
    IpEndpoint to;
};

struct UdpSessionEnded {
    UdpFlowKey key;
    std::uint64_t session_id = 0;
};

}  // namespace korvane::mesh_vpn::gateway
