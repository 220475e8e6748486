// The one-byte result of the sharing actions the window starts (send a
// file, accept, decline or cancel a transfer), 255 meaning success, and the
// mapping of the file-transfer engine's failure codes onto it.
#pragma once

#include "corvat/file_transfer/io/file_transfer_error.hpp"

#include <cstdint>

namespace korvane::mesh_vpn::sharing {

namespace send_result {
inline constexpr std::uint8_t kNotConnected = 0;
inline constexpr std::uint8_t kNotAllowed = 1;
inline constexpr std::uint8_t kHomeUnavailable = 2;
inline constexpr std::uint8_t kHomeSharingOff = 3;
inline constexpr std::uint8_t kRecipientUnavailable = 4;
inline constexpr std::uint8_t kFileTooLarge = 5;
inline constexpr std::uint8_t kFileUnreadable = 6;
inline constexpr std::uint8_t kNotRegularFile = 7;
inline constexpr std::uint8_t kInvalidName = 8;
inline constexpr std::uint8_t kDownloadsUnavailable = 9;
inline constexpr std::uint8_t kNoSpace = 10;
inline constexpr std::uint8_t kIntroductionFailed = 11;
inline constexpr std::uint8_t kNoSuchTransfer = 12;
inline constexpr std::uint8_t kWrongState = 13;
inline constexpr std::uint8_t kDone = 255;
}  // namespace send_result

using SendResult = std::uint8_t;

// The engine's operation codes: 255 for success, 43 to 51 for its failures
// in the order of `FileTransferErrorKind` (UnknownPeer = 43 ... Stopped =
// 51); `InvalidTimings` and `Io` fall outside that range.
inline constexpr std::uint8_t kEngineOk = 255;
std::uint8_t engine_code(const corvat::file_transfer::io::FileTransferError& error);

// An engine code as the window sees it: 43 to 51 through the fixed table
// [4, 11, 11, 5, 8, 7, 12, 13, 0], 255 stays 255, anything else is 6.
SendResult send_result_from_engine(std::uint8_t code);

}  // namespace korvane::mesh_vpn::sharing
