// The budgeted encoder of CONNECTION_CLOSE and APPLICATION_CLOSE frames the
// transmit path and the endpoint's stateless replies use; the close reasons
// themselves are in errors/close_reason.hpp.
#pragma once

#include <cstddef>

#include "quic/coding/byte_writer.hpp"
#include "quic/errors/close_reason.hpp"

namespace korvane::quic {

// Writes the close frame within `max` bytes for the whole frame, cutting
// the reason as needed; 3 bytes are reserved for the type and error code
// whatever their real size. Callers pass at least 25 bytes of room.
void encode_close_frame(OutputBuffer& out, const Close& close, std::size_t max);

}  // namespace korvane::quic
