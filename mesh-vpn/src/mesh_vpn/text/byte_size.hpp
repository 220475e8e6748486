// Byte counts as the window and the transfer texts write them: in B, KiB,
// MiB or GiB (powers of 1024), one decimal above B.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::mesh_vpn::text {

// Below 1024 the whole number and " B"; then the count divided by the
// largest unit below it with one decimal, the unit never raised by the
// rounding (1,048,575 bytes read "1024.0 KiB").
std::string format_byte_size(std::uint64_t bytes);

}  // namespace korvane::mesh_vpn::text
