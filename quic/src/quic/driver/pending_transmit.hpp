// A transmit the connection driver has taken from the engine and not yet
// handed to the socket whole: the engine's description of it and how many
// of its bytes the socket has accepted so far.
#pragma once

#include <cstddef>

#include "quic/transmit/transmit.hpp"

namespace korvane::quic::driver {

struct PendingTransmit {
    Transmit transmit;
    std::size_t accepted_offset = 0;

    std::size_t unsent() const { return transmit.size - accepted_offset; }
};

}  // namespace korvane::quic::driver
