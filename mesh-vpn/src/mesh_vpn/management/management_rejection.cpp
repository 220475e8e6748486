#include "mesh_vpn/management/management_rejection.hpp"

#include <array>

namespace korvane::mesh_vpn::management {

std::string_view debug_form(ManagementRejection rejection) {
    static constexpr std::array<std::string_view, 33> kNames = {"UnauthorizedTransport",
                                                                "UnauthorizedSigner",
                                                                "WrongTarget",
                                                                "UnsupportedProtocol",
                                                                "UnsupportedPlatform",
                                                                "WrongRole",
                                                                "ManagementDisabled",
                                                                "HelperUnavailable",
                                                                "Malformed",
                                                                "Oversized",
                                                                "InvalidSignature",
                                                                "StaleBoot",
                                                                "ChallengeExpired",
                                                                "ReplayRejected",
                                                                "TransferUnknown",
                                                                "Restarted",
                                                                "Busy",
                                                                "ManifestConflict",
                                                                "VersionConflict",
                                                                "DowngradeRejected",
                                                                "OutOfOrder",
                                                                "InvalidOffset",
                                                                "ChunkHashMismatch",
                                                                "ArtifactHashMismatch",
                                                                "SizeMismatch",
                                                                "CompressionInvalid",
                                                                "CapacityExceeded",
                                                                "StorageFailure",
                                                                "SelfTestFailed",
                                                                "ApplyFailed",
                                                                "RollbackFailed",
                                                                "TimedOut",
                                                                "Cancelled"};
    const auto index = static_cast<std::size_t>(rejection);
    return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

}  // namespace korvane::mesh_vpn::management
