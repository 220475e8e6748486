// Small pieces every codec of the VPN session's messages shares: the file
// identifier test that sorts received payloads, the copy of a finished
// build into a byte string of exactly its length, and the verifier fault
// text that follows a "malformed ...: " prefix.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/buffer_verifier.hpp"

namespace korvane::mesh_vpn::vpn_messages {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Every message carries its root offset at bytes 0..3 and its file
// identifier at bytes 4..7; nothing shorter is one of ours.
inline constexpr std::size_t kMinMessageBytes = 8;

// True when `payload` is at least 8 bytes long and carries `identifier` at
// bytes 4..7.
inline bool has_file_identifier(ByteView payload, std::string_view identifier) {
    return payload.size() >= kMinMessageBytes &&
           std::string_view(reinterpret_cast<const char*>(payload.data()) + 4, 4) == identifier;
}

// The finished bytes of `builder`, copied into a byte string of exactly
// their length.
inline Bytes copy_finished(const flatbuffers::FlatBufferBuilder& builder) {
    const auto* data = builder.GetBufferPointer();
    return Bytes(data, data + builder.GetSize());
}

// The verifier's description of a refused buffer.
inline std::string fault_text(const wire::VerifyError& error) {
    return error.message();
}

}  // namespace korvane::mesh_vpn::vpn_messages
