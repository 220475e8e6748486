// The one writer of pairing frames, shared by the message encoder and the
// transcript: the fields a frame carries, written in a fixed order (strings,
// then byte vectors, each in field order; then the table's fields from the
// widest down), so that both peers build identical bytes from identical
// values. Fields left unset, and scalars equal to their default, are left out.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "mesh_vpn/pairing/pairing_frame.hpp"

namespace korvane::mesh_vpn::pairing {

struct PairingFrameFields {
    std::uint8_t kind = 0;
    std::uint8_t state = 0;
    const PairingId* invitation_id = nullptr;
    const PairingId* pair_id = nullptr;
    const PairingKey* secret = nullptr;
    const PairingKey* client_nonce = nullptr;
    const PairingKey* host_nonce = nullptr;
    const PairingKey* digest = nullptr;
    std::optional<std::string_view> host_identity;
    std::optional<std::string_view> client_identity;
    std::optional<std::string_view> code;
    bool host_approved = false;
    bool client_approved = false;
    std::uint64_t remaining_millis = 0;
    std::optional<std::string_view> client_name;
    std::uint8_t failure = 0;
    std::optional<std::string_view> host_name;
};

// A fresh builder of this capacity never grows for a frame a peer accepts.
inline constexpr std::size_t kPairingBuilderBytes = kMaxPairingFrameBytes;

// Version 2 and the given fields, finished with "RLPA" and no size prefix;
// the finished bytes copied out.
Bytes write_pairing_frame(const PairingFrameFields& fields);

}  // namespace korvane::mesh_vpn::pairing
