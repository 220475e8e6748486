/*
 * Limits password checks per client and across all clients. A check first prunes what has expired,
 * then either refuses or adds a window stamp and an in-progress count; the caller must later end
 * it with exactly one record or release. Failures live in a map, with a queue beside it giving the
 * order in which they expire.
 */
#include "mesh_vpn/admission/password_access/attempts/attempt_limiter.hpp"

namespace korvane::mesh_vpn::admission::password_access {

PasswordAttemptLimiter::PasswordAttemptLimiter()
    : clients_(kTrackedClientLimit * 2, platform::hashing::KeyedHash(platform::hashing::fresh_table_key())),
      in_progress_(kHostAttemptLimit * 2, platform::hashing::KeyedHash(platform::hashing::fresh_table_key())) {
    clients_.reserve(kTrackedClientLimit);
    in_progress_.reserve(kHostAttemptLimit);
}

PasswordAttemptLimiter new_password_attempt_limiter() {
    return PasswordAttemptLimiter();
}

std::uint32_t PasswordAttemptLimiter::in_progress(std::string_view identity) const {
    const auto found = in_progress_.find(identity);
    return found == in_progress_.end() ? 0 : found->second;
}

void PasswordAttemptLimiter::end_in_progress(std::string_view identity) {
    const auto found = in_progress_.find(identity);
    if (found == in_progress_.end()) return;
    // Erasing at zero keeps only identities with running checks in the map. The early return above
    // keeps an unmatched call from wrapping the count below zero.
    if (--found->second == 0) in_progress_.erase(found);
}

void password_attempt_limiter_prune(PasswordAttemptLimiter& limiter, Instant now) {
    // Stopping at the first live item works because each deadline is a monotonic time plus the
    // same 60 s, so the front expires first. A deadline equal to `now` has expired.
    while (!limiter.window_.empty() && limiter.window_.front() <= now)
        limiter.window_.pop_front();
    while (!limiter.expiries_.empty() && limiter.expiries_.front().first <= now) {
        const auto& [deadline, identity] = limiter.expiries_.front();
        const auto entry = limiter.clients_.find(identity);
        if (entry != limiter.clients_.end() && entry->second.deadline == deadline) limiter.clients_.erase(entry);
        // Must come last: the bound names refer to the front item, which this clears.
        limiter.expiries_.pop_front();
    }
}

bool password_attempt_limiter_check(PasswordAttemptLimiter& limiter, std::string_view identity, Instant now) {
    password_attempt_limiter_prune(limiter, now);
    const auto entry = limiter.clients_.find(identity);
    const std::uint64_t failures = entry == limiter.clients_.end() ? 0 : entry->second.failures;
    // Running checks count as if they had failed, so parallel guesses can't pass the limit: 3
    // failures and 2 running make 5, refused.
    if (failures + limiter.in_progress(identity) >= kClientAttemptLimit ||
        limiter.window_.size() >= kHostAttemptLimit) {
        return true;
    }
    // The stamp stays for 60 s however the check ends; releasing it does not give the host-wide
    // slot back.
    limiter.window_.push_back(now + kAttemptWindow);
    const auto [slot, inserted] = limiter.in_progress_.try_emplace(std::string(identity), 0);
    ++slot->second;
    return false;
}

void password_attempt_limiter_record(PasswordAttemptLimiter& limiter, std::string_view identity, Instant now) {
    password_attempt_limiter_prune(limiter, now);
    limiter.end_in_progress(identity);
    if (const auto entry = limiter.clients_.find(identity); entry != limiter.clients_.end()) {
        // The deadline stays that of the first failure, so later ones don't prolong the entry.
        if (entry->second.failures != UINT32_MAX) ++entry->second.failures;
        return;
    }
    // Makes room by dropping the entry that expires first, skipping queue items whose client entry
    // is gone or has another deadline.
    if (limiter.clients_.size() >= kTrackedClientLimit) {
        while (!limiter.expiries_.empty()) {
            const auto [deadline, oldest] = limiter.expiries_.take_front();
            const auto entry = limiter.clients_.find(oldest);
            if (entry != limiter.clients_.end() && entry->second.deadline == deadline) {
                limiter.clients_.erase(entry);
                break;
            }
        }
    }
    const Instant deadline = now + kAttemptWindow;
    limiter.clients_.emplace(std::string(identity), ClientAttempts{deadline, 1});
    limiter.expiries_.push_back({deadline, std::string(identity)});
}

void password_attempt_limiter_release(PasswordAttemptLimiter& limiter, std::string_view identity) {
    limiter.end_in_progress(identity);
}

// Doesn't prune, so it judges the window as the last check or record left it. A warning at 0 s
// blocks one at 9 s but not at 10 s.
bool password_attempt_limiter_warning_due(PasswordAttemptLimiter& limiter, Instant now) {
    if (limiter.window_.size() < kHostAttemptLimit) return false;
    if (limiter.last_warning_ && now - *limiter.last_warning_ < kHostLimitWarningInterval) return false;
    limiter.last_warning_ = now;
    return true;
}

}  // namespace korvane::mesh_vpn::admission::password_access
