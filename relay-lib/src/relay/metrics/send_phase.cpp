/*
 * Gives the path and phase enums their log names by using the enumerator's number as a table
 * index. Each table must keep the declaration order of its enum, and its length comes from the
 * count constants, so a new enumerator needs all three changed together.
 */
#include "relay/metrics/send_phase.hpp"

#include <array>

namespace korvane::relay::metrics {

std::string_view debug_form(SendPathKind kind) {
    static constexpr std::array<std::string_view, send_path_kind_count> names = {
        "ReservedLiveSession",      "GuardedOwnedControl",      "ManagedReservedTransport",
        "UnmanagedDirectTransport", "UnmanagedQueuedTransport", "SampledTransport",
    };
    // `at` throws std::out_of_range for a number cast from outside the enum.
    return names.at(static_cast<std::size_t>(kind));
}

std::string_view debug_form(SendPhase phase) {
    static constexpr std::array<std::string_view, send_phase_count> names = {
        "SelectedQueueOldest", "SessionRouteReady", "PrepareAndPace",    "PackageElapsed",
        "PrewriteReady",       "QuicOpen",          "QuicWrite",         "UploadPacing",
        "SenderCapacity",      "SenderResidence",   "FinishToFirstPoll", "FinishToAcknowledged",
    };
    return names.at(static_cast<std::size_t>(phase));
}

std::string_view debug_form(ReceivePhase phase) {
    // Too many names fail to compile, but too few leave empty names at the end.
    static constexpr std::array<std::string_view, receive_phase_count> names = {
        "FrameCompleteToClassified",     "DownloadAdmissionCommit", "VpnDataQueueResidence",
        "AndroidTunBatchSpan",           "ClassifiedToAdmission",   "DownloadPacingWait",
        "AcceptedStreamToFrameComplete", "FrameCapacityWait",       "ReaderDispatchCapacitySaturated",
        "AcceptedStreamToReaderStart",
    };
    return names.at(static_cast<std::size_t>(phase));
}

}  // namespace korvane::relay::metrics
