// The attempt limiter that slows down access-password guessing. Keyed by
// the client's identity text, on the monotonic clock:
// - a client is refused once its recorded failures plus its checks still
//   in progress reach 5; a failure entry lives 60 s from the client's first
//   failure of a burst, so the count starts again from nothing after that;
// - all clients together are refused once 64 checks were let through
//   within the last 60 s;
// - at most 256 clients with failures are tracked; a new one past that
//   takes the place of the oldest.
// A check let through is in progress until it is recorded as a failure
// (a wrong password) or released (a right one, an error, a dropped check).
// The caller holds the limiter's lock around every operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hashing/siphash.hpp"
#include "platform/runtime/clock.hpp"

namespace korvane::mesh_vpn::admission::password_access {

using platform::runtime::Instant;

inline constexpr std::chrono::seconds kAttemptWindow{60};
inline constexpr std::uint32_t kClientAttemptLimit = 5;
inline constexpr std::size_t kHostAttemptLimit = 64;
inline constexpr std::size_t kTrackedClientLimit = 256;
// The host-wide limit's warning is logged at most this often.
inline constexpr std::chrono::seconds kHostLimitWarningInterval{10};

// A first-in, first-out queue over one buffer allocated up front; it grows
// only if more than its initial room is ever queued.
template <class T>
class RingFifo {
public:
    explicit RingFifo(std::size_t room) : items_(room) {}

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const T& front() const { return items_[head_]; }
    void pop_front() {
        items_[head_] = T{};
        head_ = (head_ + 1) % items_.size();
        --size_;
    }
    T take_front() {
        T item = std::move(items_[head_]);
        pop_front();
        return item;
    }
    void push_back(T item) {
        if (size_ == items_.size()) grow();
        items_[(head_ + size_) % items_.size()] = std::move(item);
        ++size_;
    }

private:
    void grow() {
        std::vector<T> larger(items_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i)
            larger[i] = std::move(items_[(head_ + i) % items_.size()]);
        items_ = std::move(larger);
        head_ = 0;
    }

    std::vector<T> items_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct ClientAttempts {
    Instant deadline{};  // the client's first recorded failure + 60 s
    std::uint32_t failures = 0;
};

class PasswordAttemptLimiter {
public:
    PasswordAttemptLimiter();

    using ClientMap = std::unordered_map<std::string, ClientAttempts, platform::hashing::KeyedHash, std::equal_to<>>;
    using InProgressMap = std::unordered_map<std::string, std::uint32_t, platform::hashing::KeyedHash, std::equal_to<>>;

    // What tests and the warning read.
    const ClientMap& clients() const { return clients_; }
    std::size_t window_size() const { return window_.size(); }
    std::uint32_t in_progress(std::string_view identity) const;

private:
    friend void password_attempt_limiter_prune(PasswordAttemptLimiter&, Instant);
    friend bool password_attempt_limiter_check(PasswordAttemptLimiter&, std::string_view, Instant);
    friend void password_attempt_limiter_record(PasswordAttemptLimiter&, std::string_view, Instant);
    friend void password_attempt_limiter_release(PasswordAttemptLimiter&, std::string_view);
    friend bool password_attempt_limiter_warning_due(PasswordAttemptLimiter&, Instant);

    void end_in_progress(std::string_view identity);

    RingFifo<std::pair<Instant, std::string>> expiries_{kTrackedClientLimit};
    RingFifo<Instant> window_{kHostAttemptLimit};
    ClientMap clients_;
    InProgressMap in_progress_;
    std::optional<Instant> last_warning_;
};

PasswordAttemptLimiter new_password_attempt_limiter();

// Drops window stamps and client entries whose time has come.
void password_attempt_limiter_prune(PasswordAttemptLimiter& limiter, Instant now);
// True: refused, nothing recorded. False: the check is let through, counts
// against the host-wide window and is in progress for the client.
bool password_attempt_limiter_check(PasswordAttemptLimiter& limiter, std::string_view identity, Instant now);
// One wrong password: ends one check in progress and adds a failure.
void password_attempt_limiter_record(PasswordAttemptLimiter& limiter, std::string_view identity, Instant now);
// Ends one check in progress without a failure.
void password_attempt_limiter_release(PasswordAttemptLimiter& limiter, std::string_view identity);
// Whether the host-wide limit is reached and its warning was not logged in
// the last 10 s; true marks it logged.
bool password_attempt_limiter_warning_due(PasswordAttemptLimiter& limiter, Instant now);

}  // namespace korvane::mesh_vpn::admission::password_access
