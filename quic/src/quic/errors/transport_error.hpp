// Transport error codes and the transport error value that ends a QUIC
// connection on a protocol fault: the code, the frame that caused it (when
// known) and a reason text. Peers see the code and reason in
// CONNECTION_CLOSE; logs and users see the texts below.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "quic/protocol/frame_type.hpp"

namespace korvane::quic {

class TransportErrorCode {
public:
    constexpr TransportErrorCode() = default;
    constexpr explicit TransportErrorCode(std::uint64_t code) : code_(code) {}

    // 0x0100 + the TLS alert number.
    static constexpr TransportErrorCode crypto(std::uint8_t alert) { return TransportErrorCode{0x100u + alert}; }

    constexpr std::uint64_t code() const { return code_; }
    constexpr bool is_crypto() const { return code_ >= 0x100 && code_ <= 0x1ff; }

    // Debug form: "FLOW_CONTROL_ERROR", "CRYPTO_ERROR(0x128)", "Code(0x42)".
    std::string name() const;
    // Display form: the code's description.
    std::string description() const;

    friend constexpr bool operator==(TransportErrorCode, TransportErrorCode) = default;
    friend constexpr auto operator<=>(TransportErrorCode, TransportErrorCode) = default;

    static const TransportErrorCode NO_ERROR, INTERNAL_ERROR, CONNECTION_REFUSED, FLOW_CONTROL_ERROR,
        STREAM_LIMIT_ERROR, STREAM_STATE_ERROR, FINAL_SIZE_ERROR, FRAME_ENCODING_ERROR, TRANSPORT_PARAMETER_ERROR,
        CONNECTION_ID_LIMIT_ERROR, PROTOCOL_VIOLATION, INVALID_TOKEN, APPLICATION_ERROR, CRYPTO_BUFFER_EXCEEDED,
        KEY_UPDATE_ERROR, AEAD_LIMIT_REACHED, NO_VIABLE_PATH;

private:
    std::uint64_t code_ = 0;
};

inline constexpr TransportErrorCode TransportErrorCode::NO_ERROR{0x00};
inline constexpr TransportErrorCode TransportErrorCode::INTERNAL_ERROR{0x01};
inline constexpr TransportErrorCode TransportErrorCode::CONNECTION_REFUSED{0x02};
inline constexpr TransportErrorCode TransportErrorCode::FLOW_CONTROL_ERROR{0x03};
inline constexpr TransportErrorCode TransportErrorCode::STREAM_LIMIT_ERROR{0x04};
inline constexpr TransportErrorCode TransportErrorCode::STREAM_STATE_ERROR{0x05};
inline constexpr TransportErrorCode TransportErrorCode::FINAL_SIZE_ERROR{0x06};
inline constexpr TransportErrorCode TransportErrorCode::FRAME_ENCODING_ERROR{0x07};
inline constexpr TransportErrorCode TransportErrorCode::TRANSPORT_PARAMETER_ERROR{0x08};
inline constexpr TransportErrorCode TransportErrorCode::CONNECTION_ID_LIMIT_ERROR{0x09};
inline constexpr TransportErrorCode TransportErrorCode::PROTOCOL_VIOLATION{0x0a};
inline constexpr TransportErrorCode TransportErrorCode::INVALID_TOKEN{0x0b};
inline constexpr TransportErrorCode TransportErrorCode::APPLICATION_ERROR{0x0c};
inline constexpr TransportErrorCode TransportErrorCode::CRYPTO_BUFFER_EXCEEDED{0x0d};
inline constexpr TransportErrorCode TransportErrorCode::KEY_UPDATE_ERROR{0x0e};
inline constexpr TransportErrorCode TransportErrorCode::AEAD_LIMIT_REACHED{0x0f};
inline constexpr TransportErrorCode TransportErrorCode::NO_VIABLE_PATH{0x10};

std::ostream& operator<<(std::ostream& os, TransportErrorCode code);

struct TransportError {
    TransportErrorCode code;
    std::optional<FrameType> frame;
    std::string reason;

    // The description, then " in " and the frame type when known, then ": "
    // and the reason when not empty.
    std::string to_string() const;
    // Error { code: ..., frame: Some(...), reason: "..." }
    std::string debug_form() const;

    friend bool operator==(const TransportError&, const TransportError&) = default;
};

std::ostream& operator<<(std::ostream& os, const TransportError& error);

}  // namespace korvane::quic
