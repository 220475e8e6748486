#include "relay/metrics/send_phase.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace korvane::relay::metrics;

template <typename Enum>
std::vector<std::string_view> all_names(std::size_t count) {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back(debug_form(static_cast<Enum>(i)));
    }
    return names;
}

TEST(SendPhase, NamesInDeclarationOrder) {
    EXPECT_EQ(
        all_names<SendPathKind>(send_path_kind_count),
        (std::vector<std::string_view>{"ReservedLiveSession", "GuardedOwnedControl", "ManagedReservedTransport",
                                       "UnmanagedDirectTransport", "UnmanagedQueuedTransport", "SampledTransport"}));
    EXPECT_EQ(
        all_names<SendPhase>(send_phase_count),
        (std::vector<std::string_view>{"SelectedQueueOldest", "SessionRouteReady", "PrepareAndPace", "PackageElapsed",
                                       "PrewriteReady", "QuicOpen", "QuicWrite", "UploadPacing", "SenderCapacity",
                                       "SenderResidence", "FinishToFirstPoll", "FinishToAcknowledged"}));
    EXPECT_EQ(all_names<ReceivePhase>(receive_phase_count),
              (std::vector<std::string_view>{"FrameCompleteToClassified", "DownloadAdmissionCommit",
                                             "VpnDataQueueResidence", "AndroidTunBatchSpan", "ClassifiedToAdmission",
                                             "DownloadPacingWait", "AcceptedStreamToFrameComplete", "FrameCapacityWait",
                                             "ReaderDispatchCapacitySaturated", "AcceptedStreamToReaderStart"}));
}

}  // namespace
