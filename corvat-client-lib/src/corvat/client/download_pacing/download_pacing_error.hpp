// Why download pacing could not admit a received packet: its deadline queue
// is unavailable, full or out of sequence numbers, the packet is larger than
// any admission covers, or the policy watch closed under a waiter. The
// receive path and inbound mailbox delivery report it by its text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvane::corvat::client {

enum class DownloadPacingError : std::uint8_t {
    StateUnavailable,  // kept for its text; C++ locks cannot be poisoned
    CapacityExhausted,
    CounterExhausted,
    PacketTooLarge,
    PolicyChanged,
};

std::string_view to_string(DownloadPacingError error);
std::string_view debug_form(DownloadPacingError error);
std::ostream& operator<<(std::ostream& out, DownloadPacingError error);

}  // namespace korvane::corvat::client
