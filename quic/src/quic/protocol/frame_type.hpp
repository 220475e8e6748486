// QUIC frame type codes with the two texts each prints as: the label (its
// display form, used in traces and transport-error texts) and the name (its
// debug form). The frame codecs write and read them; transport errors name
// the frame that caused them.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>

namespace korvane::quic {

class FrameType {
public:
    constexpr FrameType() = default;
    constexpr explicit FrameType(std::uint64_t code) : code_(code) {}

    constexpr std::uint64_t code() const { return code_; }
    friend constexpr bool operator==(FrameType, FrameType) = default;
    friend constexpr auto operator<=>(FrameType, FrameType) = default;

    static const FrameType PADDING, PING, ACK, ACK_ECN, RESET_STREAM, STOP_SENDING, CRYPTO, NEW_TOKEN, STREAM, MAX_DATA,
        MAX_STREAM_DATA, MAX_STREAMS_BIDI, MAX_STREAMS_UNI, DATA_BLOCKED, STREAM_DATA_BLOCKED, STREAMS_BLOCKED_BIDI,
        STREAMS_BLOCKED_UNI, NEW_CONNECTION_ID, RETIRE_CONNECTION_ID, PATH_CHALLENGE, PATH_RESPONSE, CONNECTION_CLOSE,
        APPLICATION_CLOSE, HANDSHAKE_DONE, IMMEDIATE_ACK, DATAGRAM, ACK_FREQUENCY;

private:
    std::uint64_t code_ = 0;
};

inline constexpr FrameType FrameType::PADDING{0x00};
inline constexpr FrameType FrameType::PING{0x01};
inline constexpr FrameType FrameType::ACK{0x02};
inline constexpr FrameType FrameType::ACK_ECN{0x03};
inline constexpr FrameType FrameType::RESET_STREAM{0x04};
inline constexpr FrameType FrameType::STOP_SENDING{0x05};
inline constexpr FrameType FrameType::CRYPTO{0x06};
inline constexpr FrameType FrameType::NEW_TOKEN{0x07};
inline constexpr FrameType FrameType::STREAM{0x08};
inline constexpr FrameType FrameType::MAX_DATA{0x10};
inline constexpr FrameType FrameType::MAX_STREAM_DATA{0x11};
inline constexpr FrameType FrameType::MAX_STREAMS_BIDI{0x12};
inline constexpr FrameType FrameType::MAX_STREAMS_UNI{0x13};
inline constexpr FrameType FrameType::DATA_BLOCKED{0x14};
inline constexpr FrameType FrameType::STREAM_DATA_BLOCKED{0x15};
inline constexpr FrameType FrameType::STREAMS_BLOCKED_BIDI{0x16};
inline constexpr FrameType FrameType::STREAMS_BLOCKED_UNI{0x17};
inline constexpr FrameType FrameType::NEW_CONNECTION_ID{0x18};
inline constexpr FrameType FrameType::RETIRE_CONNECTION_ID{0x19};
inline constexpr FrameType FrameType::PATH_CHALLENGE{0x1a};
inline constexpr FrameType FrameType::PATH_RESPONSE{0x1b};
inline constexpr FrameType FrameType::CONNECTION_CLOSE{0x1c};
inline constexpr FrameType FrameType::APPLICATION_CLOSE{0x1d};
inline constexpr FrameType FrameType::HANDSHAKE_DONE{0x1e};
inline constexpr FrameType FrameType::IMMEDIATE_ACK{0x1f};
inline constexpr FrameType FrameType::DATAGRAM{0x30};
inline constexpr FrameType FrameType::ACK_FREQUENCY{0xaf};

// Display form: "ACK", "STREAM", "<unknown 20>".
std::string frame_type_label(FrameType type);
// Debug form: "ACK", "Type(08)", "Type(20)".
std::string frame_type_name(FrameType type);

std::ostream& operator<<(std::ostream& os, FrameType type);

}  // namespace korvane::quic
