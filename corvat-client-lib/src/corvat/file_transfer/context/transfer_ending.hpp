// How a transfer ends: the status and code its entry shows from then on, the
// final frame (if any) that tells the peer, and the interval at which that
// frame is repeated twice more.
#pragma once

#include "corvat/file_transfer/window/window_engine.hpp"

#include <cstdint>
#include <optional>

namespace korvane::corvat::file_transfer::context {

// The frame code of a Verdict that commits the file. It never reaches the
// wire as a code: a committed Verdict carries no stop reason.
inline constexpr std::uint8_t kCommittedVerdict = 255;

struct TransferEnding {
    std::optional<window::runtime::Duration> repeat_interval;
    window::EndStatus status = window::EndStatus::Stopped;
    std::uint8_t code = 0;
    std::optional<window::TerminalFrame> frame;
    std::uint8_t frame_code = 0;
};

// The frame's payload: Refuse or Stop with the code, or a Verdict, committed
// for kCommittedVerdict and refused with the code otherwise.
window::TransferPayload final_frame_payload(window::TerminalFrame frame, std::uint8_t code);

}  // namespace korvane::corvat::file_transfer::context
