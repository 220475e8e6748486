// The check of the ten timings a file-transfer engine is started with.
#pragma once

#include "corvat/file_transfer/io/file_transfer_error.hpp"
#include "corvat/file_transfer/window/window_engine.hpp"

#include <expected>

namespace korvane::corvat::file_transfer::task {

// The longest any timing may be.
inline constexpr window::runtime::Duration kLongestTiming = std::chrono::seconds(86'400);

// Valid when the minimum retransmission timeout is not zero and at most the
// initial resend interval, that is at most the maximum retransmission
// timeout, and no timing is negative or longer than a day.
std::expected<void, io::FileTransferError> validate_transfer_timings(const window::FileTransferTimings& timings);

}  // namespace korvane::corvat::file_transfer::task
