/*
 * Turns a frame type code into text through two lookups: one for codes with a text of their own,
 * one for ranges of codes that share a label. The display form tries both before it falls back to
 * hex, the debug form only the first, so STREAM and DATAGRAM codes read differently in the two.
 * Printing to a stream uses the display form.
 */
#include "quic/protocol/frame_type.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace korvane::quic {

namespace {

// The one text of a type whose label and name agree.
std::optional<std::string_view> fixed_text(std::uint64_t code) {
    switch (code) {
        case 0x00: return "PADDING";
        case 0x01: return "PING";
        case 0x02: return "ACK";
        case 0x03: return "ACK_ECN";
        case 0x04: return "RESET_STREAM";
        case 0x05: return "STOP_SENDING";
        case 0x06: return "CRYPTO";
        case 0x07: return "NEW_TOKEN";
        case 0x10: return "MAX_DATA";
        case 0x11: return "MAX_STREAM_DATA";
        case 0x12: return "MAX_STREAMS_BIDI";
        case 0x13: return "MAX_STREAMS_UNI";
        case 0x14: return "DATA_BLOCKED";
        case 0x15: return "STREAM_DATA_BLOCKED";
        case 0x16: return "STREAMS_BLOCKED_BIDI";
        case 0x17: return "STREAMS_BLOCKED_UNI";
        case 0x18: return "NEW_CONNECTION_ID";
        case 0x19: return "RETIRE_CONNECTION_ID";
        case 0x1a: return "PATH_CHALLENGE";
        case 0x1b: return "PATH_RESPONSE";
        case 0x1c: return "CONNECTION_CLOSE";
        case 0x1d: return "APPLICATION_CLOSE";
        case 0x1e: return "HANDSHAKE_DONE";
        case 0x1f: return "IMMEDIATE_ACK";
        case 0xaf: return "ACK_FREQUENCY";
        // STREAM and DATAGRAM codes land here too; a text for them would hide the exact code from
        // frame_type_name.
        default: return std::nullopt;
    }
}

// A family of codes sharing one label (STREAM, DATAGRAM).
std::optional<std::string_view> family_label(std::uint64_t code) {
    // The low three bits are the OFF, LEN and FIN flags, so 0x0b is still STREAM, with LEN and FIN
    // set.
    if (code >= 0x08 && code <= 0x0f) {
        return "STREAM";
    }
    if (code == 0x30 || code == 0x31) {
        return "DATAGRAM";
    }
    return std::nullopt;
}

}  // namespace

std::string frame_type_label(FrameType type) {
    if (auto text = fixed_text(type.code())) {
        return std::string(*text);
    }
    if (auto text = family_label(type.code())) {
        return std::string(*text);
    }
    return fmt::format("<unknown {:02x}>", type.code());
}

std::string frame_type_name(FrameType type) {
    if (auto text = fixed_text(type.code())) {
        return std::string(*text);
    }
    // Two digits is a minimum width, so 0x1234 prints in full as Type(1234).
    return fmt::format("Type({:02x})", type.code());
}

std::ostream& operator<<(std::ostream& os, FrameType type) {
    return os << frame_type_label(type);
}

}  // namespace korvane::quic
