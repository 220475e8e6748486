// How a testbed connection's streams with something to send share its
// packets.
#pragma once

#include <cstdint>

namespace korvane::testbed::connection {

enum class StreamOrder : std::uint8_t {
    // Each stream writes one piece, then waits behind the others: streams
    // sent side by side advance together.
    InTurn,
    // The stream that has waited longest writes until it has nothing left
    // or can send no more for now, then the next: streams written whole
    // finish in the order they were written.
    OneAfterAnother,
};

}  // namespace korvane::testbed::connection
