// A window engine for tests that drive one window by hand: it records every
// frame, chunk, timer and source or sink request and reads the time from a
// manual clock.
#pragma once

#include "corvat/file_transfer/window/window_engine.hpp"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace korvane::corvat::test_support {

namespace window = file_transfer::window;

// Calls from the window end up in public members that the test reads back, so nothing here touches
// a socket, a file or a real timer. Transfer ids and the string arguments are dropped, so calls
// for two transfers would mix in the same members. Nothing is locked either: window and test must
// share one thread.
class RecordingEngine : public window::WindowEngine {
public:
    RecordingEngine() : clock_(platform::runtime::ManualClock::create()) {}

    platform::runtime::Instant now() const override { return clock_->now(); }
    const window::FileTransferTimings& timings() const override { return timings_; }

    void arm_timer(const window::TransferId&, window::TimerKind kind, platform::runtime::Instant at) override {
        // Arming a kind again overwrites its instant, so at most one entry per kind exists.
        // Nothing fires when the clock passes it; the test has to act on the expiry itself.
        timers[kind] = at;
    }
    void cancel_timer(const window::TransferId&, window::TimerKind kind) override { timers.erase(kind); }

    void send_control(const std::string&, const window::TransferId&, const window::TransferPayload& frame) override {
        controls.push_back(frame);
    }
    bool send_chunk(const std::string&, const window::TransferId&, std::uint32_t index,
                    std::span<const std::uint8_t> data) override {
        // A refused chunk leaves no trace, so chunks lists just the accepted ones, in order. Index
        // 3 with 1024 bytes adds {3, 1024}; the bytes themselves are not kept.
        if (refuse_chunks) return false;
        chunks.emplace_back(index, data.size());
        return true;
    }

    void start_source(const window::TransferId&) override { source_started = true; }
    // Keeps the latest limit, not the highest: calls with 8 and then 4 leave 4.
    void allow_source_reads(const window::TransferId&, std::uint32_t end) override { source_allowed_end = end; }
    void stop_source(const window::TransferId&) override { source_stopped = true; }

    void start_sink(const window::TransferId&, platform::io::OwnedFd) override { sink_started = true; }
    void write_to_sink(const window::TransferId&, std::uint32_t index, std::vector<std::uint8_t>) override {
        sink_writes.push_back(index);
    }
    void finish_sink(const window::TransferId&) override { sink_finish_requested = true; }

    std::optional<std::uint64_t> upload_rate() const override { return rate; }

    void advance(platform::runtime::Duration by) { clock_->advance(by); }
    // Control frames of type F sent so far.
    template <class F>
    std::vector<F> sent() const {
        std::vector<F> out;
        // Keeps the sending order and skips other frame types: after A, B, A, sent<A>() returns
        // two frames.
        for (const auto& frame : controls)
            if (auto* f = std::get_if<F>(&frame)) out.push_back(*f);
        return out;
    }
    std::optional<platform::runtime::Instant> timer(window::TimerKind kind) const {
        auto found = timers.find(kind);
        // Empty means never armed or cancelled since; an instant already passed is still returned.
        if (found == timers.end()) return std::nullopt;
        return found->second;
    }

    window::FileTransferTimings timings_{};
    std::map<window::TimerKind, platform::runtime::Instant> timers;
    std::vector<window::TransferPayload> controls;
    std::vector<std::pair<std::uint32_t, std::size_t>> chunks;  // index, bytes
    bool refuse_chunks = false;
    bool source_started = false;
    bool source_stopped = false;
    std::uint32_t source_allowed_end = 0;
    bool sink_started = false;
    bool sink_finish_requested = false;
    std::vector<std::uint32_t> sink_writes;
    std::optional<std::uint64_t> rate;

private:
    std::shared_ptr<platform::runtime::ManualClock> clock_;
};

}  // namespace korvane::corvat::test_support
