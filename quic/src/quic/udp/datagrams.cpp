#include "quic/udp/datagrams.hpp"

#include "quic/protocol/protocol_constants.hpp"

namespace korvane::quic::udp {

std::optional<EcnCodepoint> ecn_from_tos(std::uint8_t tos) {
    switch (tos & kEcnMask) {
        case kEcnEct0: return EcnCodepoint::Ect0;
        case kEcnEct1: return EcnCodepoint::Ect1;
        case kEcnCe: return EcnCodepoint::Ce;
        default: return std::nullopt;
    }
}

std::uint8_t tos_from_ecn(EcnCodepoint ecn) {
    switch (ecn) {
        case EcnCodepoint::Ect0: return kEcnEct0;
        case EcnCodepoint::Ect1: return kEcnEct1;
        case EcnCodepoint::Ce: return kEcnCe;
    }
    return 0;
}

std::string socket_address_text(const asio::ip::udp::endpoint& endpoint) {
    const asio::ip::address& address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v4()) return address.to_string() + ":" + port;
    const asio::ip::address_v6 v6 = address.to_v6();
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on
    // "literal" + std::string&&.
    std::string text = "[";
    text += asio::ip::address_v6(v6.to_bytes()).to_string();
    if (v6.scope_id() != 0) {
        text += '%';
        text += std::to_string(v6.scope_id());
    }
    text += "]:";
    text += port;
    return text;
}

}  // namespace korvane::quic::udp
