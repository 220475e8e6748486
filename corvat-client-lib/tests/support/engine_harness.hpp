// File-transfer engines under test, joined by a lossy in-memory link on one
// current-thread runtime under a manual clock. Each engine writes its frames
// to the link; a frame arrives at the engine of its addressee with the
// sender's identity as its session peer. Frames for an identity that has no
// engine are kept, decoded, for the test to read (a peer the test plays by
// hand with `inject`). The harness moves time itself: it runs every task
// and every file job until nothing moves, delivers the frames that are due
// and advances the clock to the next thing that will happen.
#pragma once

#include "corvat/file_transfer/task/file_transfer_engine.hpp"
#include "support/lossy_link.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::corvat::test_support {

namespace ctx = file_transfer::context;
namespace ft_task = file_transfer::task;

// What an engine told its application, with the instants it did.
class RecordingObserver final : public ctx::FileTransferObserver {
public:
    explicit RecordingObserver(std::shared_ptr<platform::runtime::ManualClock> clock) : clock_(std::move(clock)) {}
    void offer_arrived(const ctx::TransferId& transfer, const ctx::TransferEntry& entry) override;
    void download_verified(const ctx::TransferId& transfer) override { verified.push_back(transfer); }
    void transfers_changed() override;

    std::vector<std::pair<ctx::TransferId, ctx::TransferEntry>> offers;
    std::vector<ctx::TransferId> verified;
    std::size_t changes = 0;
    // Runs at every change, for tests that watch entries as they move.
    std::function<void()> on_change;

private:
    std::shared_ptr<platform::runtime::ManualClock> clock_;
};

// A frame an engine sent to a peer the test plays.
struct CapturedFrame {
    std::string from;
    std::string to;
    platform::runtime::Instant at{};
    relay::api::TransferPayload payload;
    ctx::TransferId transfer{};
};

struct HarnessEngine {
    std::string identity;
    std::optional<ft_task::FileTransferEngine> engine;
    std::shared_ptr<RecordingObserver> observer;
    std::optional<platform::runtime::mpsc::Sender<ctx::InboundTransferFrame>> inbound;

    std::optional<ctx::TransferEntry> entry(const ctx::TransferId& transfer) const;
};

class EngineHarness {
public:
    explicit EngineHarness(std::uint64_t seed = 1, LinkImpairment impairment = {});
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    // Starts an engine for `identity` with its first peer set.
    HarnessEngine& add_engine(const std::string& identity, ctx::TransferPeerSet peers,
                              file_transfer::window::FileTransferTimings timings = {});

    // A frame from `from` (no engine of its own) to the engine of `to`.
    void inject(const std::string& from, const std::string& to, std::vector<std::uint8_t> frame);
    void inject(const std::string& from, const std::string& to, const ctx::TransferId& transfer,
                const relay::api::TransferPayload& payload);

    // Runs until nothing moves without time passing.
    void settle();
    // Runs and moves time until `done` holds or `limit` has passed; true
    // when `done` held.
    bool run_until(const std::function<bool()>& done, platform::runtime::Duration limit);
    // Runs for exactly `duration` of clock time.
    void run_for(platform::runtime::Duration duration);

    // Frames to peers the test plays, in the order they arrived.
    std::vector<CapturedFrame> take_captured();
    template <class F>
    std::size_t captured_count(const std::string& to) const {
        std::size_t n = 0;
        for (const auto& frame : captured_)
            if (frame.to == to && std::holds_alternative<F>(frame.payload)) ++n;
        return n;
    }
    const std::vector<CapturedFrame>& captured() const { return captured_; }

    platform::runtime::Runtime& runtime() { return runtime_; }
    platform::runtime::ManualClock& clock() { return *clock_; }
    LossyLink& link() { return link_; }

private:
    bool deliver_due();

    platform::runtime::Runtime runtime_;
    std::shared_ptr<platform::runtime::ManualClock> clock_;
    LossyLink link_;
    std::map<std::string, std::unique_ptr<HarnessEngine>> engines_;
    std::vector<LossyLink::Delivery> waiting_;
    std::vector<CapturedFrame> captured_;
    flatbuffers::FlatBufferBuilder builder_{relay::api::kFileTransferFrameLimit};
};

}  // namespace korvane::corvat::test_support
