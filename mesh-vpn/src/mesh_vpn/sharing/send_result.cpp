#include "mesh_vpn/sharing/send_result.hpp"

#include <array>

namespace korvane::mesh_vpn::sharing {

namespace {

constexpr std::uint8_t kFirstEngineFailure = 43;
constexpr std::array<SendResult, 9> kEngineFailures{4, 11, 11, 5, 8, 7, 12, 13, 0};

}  // namespace

std::uint8_t engine_code(const corvat::file_transfer::io::FileTransferError& error) {
    return static_cast<std::uint8_t>(kFirstEngineFailure + static_cast<std::uint8_t>(error.kind));
}

SendResult send_result_from_engine(std::uint8_t code) {
    if (code == kEngineOk) return send_result::kDone;
    if (code < kFirstEngineFailure || code >= kFirstEngineFailure + kEngineFailures.size())
        return send_result::kFileUnreadable;
    return kEngineFailures[code - kFirstEngineFailure];
}

}  // namespace korvane::mesh_vpn::sharing
