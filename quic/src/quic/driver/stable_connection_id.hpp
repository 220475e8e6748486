// The identifier that names one connection in the driver's logs for its
// whole life. Drawn from a process-wide counter rather than taken from an
// object's address, so logs say nothing about the heap's layout.
#pragma once

#include <cstdint>

namespace korvane::quic::driver {

// A fresh identifier: 1, 2, 3, ... for the life of the process.
std::uint64_t next_stable_connection_id() noexcept;

}  // namespace korvane::quic::driver
