// The phases that the relay transport's send-completion observer measures,
// and the kinds of send path they belong to. Each phase has its own
// histogram; debug logs name them by `debug_form`.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::relay::metrics {

enum class SendPathKind : std::uint8_t {
    ReservedLiveSession,
    GuardedOwnedControl,
    ManagedReservedTransport,
    UnmanagedDirectTransport,
    UnmanagedQueuedTransport,
    SampledTransport,
};

enum class SendPhase : std::uint8_t {
    SelectedQueueOldest,
    SessionRouteReady,
    PrepareAndPace,
    PackageElapsed,
    PrewriteReady,
    QuicOpen,
    QuicWrite,
    UploadPacing,
    SenderCapacity,
    SenderResidence,
    FinishToFirstPoll,
    FinishToAcknowledged,
};

enum class ReceivePhase : std::uint8_t {
    FrameCompleteToClassified,
    DownloadAdmissionCommit,
    VpnDataQueueResidence,
    AndroidTunBatchSpan,
    ClassifiedToAdmission,
    DownloadPacingWait,
    AcceptedStreamToFrameComplete,
    FrameCapacityWait,
    ReaderDispatchCapacitySaturated,
    AcceptedStreamToReaderStart,
};

inline constexpr std::size_t send_path_kind_count = 6;
inline constexpr std::size_t send_phase_count = 12;
inline constexpr std::size_t receive_phase_count = 10;

std::string_view debug_form(SendPathKind kind);
std::string_view debug_form(SendPhase phase);
std::string_view debug_form(ReceivePhase phase);

}  // namespace korvane::relay::metrics
