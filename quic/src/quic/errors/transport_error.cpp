/*
 * Maps transport error codes to names and descriptions and builds the texts of a whole transport
 * error from them. A code is looked up in one table first, then tested for the crypto range, and
 * otherwise gets a generic fallback. The display form joins description, frame and reason, while
 * the debug form names each field.
 */
#include "quic/errors/transport_error.hpp"

#include <fmt/format.h>

#include <string_view>

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::quic {

namespace {

struct CodeTexts {
    std::string_view name;
    std::string_view description;
};

// Indexed directly by the numeric code, so the row order must match the constants in the header:
// FLOW_CONTROL_ERROR is 0x03 and sits in row 3. The rows cover 0x00 to 0x10 without gaps;
// inserting or dropping one in the middle would give every later code the wrong texts.
constexpr CodeTexts kCodes[] = {
    {"NO_ERROR", "the connection is being closed abruptly in the absence of any error"},
    {"INTERNAL_ERROR", "the endpoint encountered an internal error and cannot continue with the connection"},
    {"CONNECTION_REFUSED", "the server refused to accept a new connection"},
    {"FLOW_CONTROL_ERROR", "received more data than permitted in advertised data limits"},
    {"STREAM_LIMIT_ERROR",
     "received a frame for a stream identifier that exceeded advertised the stream limit for the "
     "corresponding stream type"},
    {"STREAM_STATE_ERROR", "received a frame for a stream that was not in a state that permitted that frame"},
    {"FINAL_SIZE_ERROR",
     "received a STREAM frame or a RESET_STREAM frame containing a different final size to the "
     "one already established"},
    {"FRAME_ENCODING_ERROR", "received a frame that was badly formatted"},
    {"TRANSPORT_PARAMETER_ERROR",
     "received transport parameters that were badly formatted, included an invalid value, was "
     "absent even though it is mandatory, was present though it is forbidden, or is otherwise in "
     "error"},
    {"CONNECTION_ID_LIMIT_ERROR",
     "the number of connection IDs provided by the peer exceeds the advertised "
     "active_connection_id_limit"},
    {"PROTOCOL_VIOLATION",
     "detected an error with protocol compliance that was not covered by more specific error "
     "codes"},
    {"INVALID_TOKEN", "received an invalid Retry Token in a client Initial"},
    {"APPLICATION_ERROR",
     "the application or application protocol caused the connection to be closed during the "
     "handshake"},
    {"CRYPTO_BUFFER_EXCEEDED", "received more data in CRYPTO frames than can be buffered"},
    {"KEY_UPDATE_ERROR", "key update error"},
    {"AEAD_LIMIT_REACHED", "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm"},
    {"NO_VIABLE_PATH", "no viable network path exists"},
};

}  // namespace

std::string TransportErrorCode::name() const {
    // A code can hold any 64-bit value, so the bound is checked before indexing: 0x10 is the last
    // code found in the table, and 0x11 falls through to "Code(0x11)".
    if (code_ < std::size(kCodes)) {
        return std::string(kCodes[code_].name);
    }
    if (is_crypto()) {
        return fmt::format("CRYPTO_ERROR({:#x})", code_);
    }
    return fmt::format("Code({:#x})", code_);
}

std::string TransportErrorCode::description() const {
    if (code_ < std::size(kCodes)) {
        return std::string(kCodes[code_].description);
    }
    if (is_crypto()) {
        // The low byte is the TLS alert number that crypto() added to 0x100: code 0x128 leaves
        // 0x28, printed in decimal as "error 40", whereas name() shows the full code in hex.
        return fmt::format("the cryptographic handshake failed: error {}", code_ & 0xff);
    }
    return "unknown error";
}

std::ostream& operator<<(std::ostream& os, TransportErrorCode code) {
    return os << code.description();
}

// Code 0x07 with no frame and the reason "bad length" gives "received a frame that was badly
// formatted: bad length".
std::string TransportError::to_string() const {
    std::string out = code.description();
    if (frame) {
        out += " in ";
        out += frame_type_label(*frame);
    }
    if (!reason.empty()) {
        out += ": ";
        out += reason;
    }
    return out;
}

std::string TransportError::debug_form() const {
    namespace diag = platform::diag;
    // Frame and reason are recorded even when absent or empty, unlike in the display form, which
    // skips them.
    return diag::Record("Error")
        .field("code", code.name())
        .field("frame", diag::optional(frame, frame_type_name))
        .field("reason", diag::quoted(reason))
        .str();
}

std::ostream& operator<<(std::ostream& os, const TransportError& error) {
    return os << error.to_string();
}

}  // namespace korvane::quic
