// Program stop for broken internal invariants of the QUIC engine. Received
// bytes never reach this: decoders report errors as values. Only values the
// engine produced itself can trip it.
#pragma once

#include <string_view>

namespace korvane::quic {

[[noreturn]] void invariant_failed(std::string_view message);

}  // namespace korvane::quic
