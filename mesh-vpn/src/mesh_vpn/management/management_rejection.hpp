// The one-byte failure code every management step reports and the
// management host passes on to the administrator. Value = position.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::mesh_vpn::management {

enum class ManagementRejection : std::uint8_t {
    UnauthorizedTransport,
    UnauthorizedSigner,
    WrongTarget,
    UnsupportedProtocol,
    UnsupportedPlatform,
    WrongRole,
    ManagementDisabled,
    HelperUnavailable,
    Malformed,
    Oversized,
    InvalidSignature,
    StaleBoot,
    ChallengeExpired,
    ReplayRejected,
    TransferUnknown,
    Restarted,
    Busy,
    ManifestConflict,
    VersionConflict,
    DowngradeRejected,
    OutOfOrder,
    InvalidOffset,
    ChunkHashMismatch,
    ArtifactHashMismatch,
    SizeMismatch,
    CompressionInvalid,
    CapacityExceeded,
    StorageFailure,
    SelfTestFailed,
    ApplyFailed,
    RollbackFailed,
    TimedOut,
    Cancelled,
};

// The debug form: the name exactly as written above.
std::string_view debug_form(ManagementRejection rejection);

}  // namespace korvane::mesh_vpn::management
