// The per-session replay window: which of the last 16,384 sequence numbers a
// session has accepted. The receive path checks a record's number before
// opening it and accepts it once the record proved authentic; the peer-session
// table retires the window when it drops the session, which also wakes every
// task waiting for that (await_session_replay_release). Check-and-record is
// one step under the lock, so of two copies of one record exactly one is
// accepted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "relay/session/session_establishment_error.hpp"

namespace korvane::relay::session {

class ReplayWindow {
public:
    static constexpr std::uint64_t kWidth = 16384;

    ReplayWindow() = default;
    ReplayWindow(const ReplayWindow&) = delete;
    ReplayWindow& operator=(const ReplayWindow&) = delete;

    // Whether `sequence` would be accepted now; records nothing.
    std::expected<void, SessionEstablishmentError> check_replay(std::uint64_t sequence) const;
    // Accepts `sequence` and records it, or refuses it as Replay or Retired.
    std::expected<void, SessionEstablishmentError> accept_sequence(std::uint64_t sequence);
    // From now on every check and accept answers Retired; the retirement
    // token is cancelled.
    std::expected<void, SessionEstablishmentError> retire_replay_window();

    // Cancelled once the window is retired.
    const platform::runtime::CancellationToken& retirement() const { return retirement_; }

private:
    bool seen(std::uint64_t sequence) const;
    void mark(std::uint64_t sequence);
    void clear(std::uint64_t sequence);
    // Refusal of a number at or below the highest one, or nothing.
    bool is_replay(std::uint64_t sequence) const;

    mutable std::mutex lock_;
    std::optional<std::uint64_t> highest_;
    std::array<std::uint64_t, kWidth / 64> bits_{};
    bool retired_ = false;
    platform::runtime::CancellationToken retirement_;
};

// Completes when the session's replay state is retired (at once when it
// already is). Dropping the unfinished wait withdraws it. The live and session
// receive paths race it against their other events.
platform::runtime::Task<void> await_session_replay_release(const ReplayWindow& window);

}  // namespace korvane::relay::session
