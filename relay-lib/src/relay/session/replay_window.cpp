#include "relay/session/replay_window.hpp"

namespace korvane::relay::session {

using Error = SessionEstablishmentError;

bool ReplayWindow::seen(std::uint64_t sequence) const {
    return (bits_[(sequence / 64) % bits_.size()] >> (sequence % 64)) & 1u;
}

void ReplayWindow::mark(std::uint64_t sequence) {
    bits_[(sequence / 64) % bits_.size()] |= std::uint64_t{1} << (sequence % 64);
}

void ReplayWindow::clear(std::uint64_t sequence) {
    bits_[(sequence / 64) % bits_.size()] &= ~(std::uint64_t{1} << (sequence % 64));
}

bool ReplayWindow::is_replay(std::uint64_t sequence) const {
    return highest_ && sequence <= *highest_ && (*highest_ - sequence > kWidth - 1 || seen(sequence));
}

std::expected<void, Error> ReplayWindow::check_replay(std::uint64_t sequence) const {
    const std::lock_guard guard(lock_);
    if (retired_) {
        return std::unexpected(Error::Kind::Retired);
    }
    if (is_replay(sequence)) {
        return std::unexpected(Error::Kind::Replay);
    }
    return {};
}

std::expected<void, Error> ReplayWindow::accept_sequence(std::uint64_t sequence) {
    const std::lock_guard guard(lock_);
    if (retired_) {
        return std::unexpected(Error::Kind::Retired);
    }
    if (!highest_) {
        highest_ = sequence;
        mark(sequence);
        return {};
    }
    if (sequence > *highest_) {
        const std::uint64_t gap = sequence - *highest_;
        if (gap >= kWidth) {
            bits_.fill(0);
        } else {
            // Numbers skipped by the jump reuse ring positions of numbers that
            // just left the window: forget those.
            std::uint64_t n = *highest_ + 1;
            while (n < sequence && n % 64 != 0) {
                clear(n++);
            }
            while (sequence - n >= 64) {
                bits_[(n / 64) % bits_.size()] = 0;
                n += 64;
            }
            while (n < sequence) {
                clear(n++);
            }
        }
        highest_ = sequence;
        mark(sequence);
        return {};
    }
    if (is_replay(sequence)) {
        return std::unexpected(Error::Kind::Replay);
    }
    mark(sequence);
    return {};
}

std::expected<void, Error> ReplayWindow::retire_replay_window() {
    {
        const std::lock_guard guard(lock_);
        retired_ = true;
    }
    retirement_.cancel();
    return {};
}

namespace {

platform::runtime::Task<void> wait_for_retirement(platform::runtime::CancellationToken token) {
    co_await token.cancelled();
}

}  // namespace

platform::runtime::Task<void> await_session_replay_release(const ReplayWindow& window) {
    // The token is copied now, before the task first runs: the window may be
    // gone by the time the wait ends.
    return wait_for_retirement(window.retirement());
}

}  // namespace korvane::relay::session
