// Durations and instants of the QUIC engine: seconds plus nanoseconds with
// saturating arithmetic. The engine never reads a clock; drivers hand it
// instants measured on their own monotonic clock.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace korvane::quic {

class Duration {
public:
    static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

    constexpr Duration() = default;

    static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
    }
    static constexpr Duration from_micros(std::uint64_t us) {
        return Duration{us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000u};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) {
        return Duration{ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
    }
    // Total nanoseconds; saturates at the largest duration.
    static constexpr Duration from_total_nanos(unsigned __int128 ns) {
        if (ns <= std::numeric_limits<std::uint64_t>::max()) {
            return from_nanos(static_cast<std::uint64_t>(ns));
        }
        const unsigned __int128 secs = ns / kNanosPerSecond;
        if (secs > std::numeric_limits<std::uint64_t>::max()) {
            return max();
        }
        return Duration{static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(ns % kNanosPerSecond)};
    }
    static constexpr Duration zero() { return Duration{}; }
    static constexpr Duration max() { return Duration{std::numeric_limits<std::uint64_t>::max(), kNanosPerSecond - 1}; }

    constexpr std::uint64_t secs() const { return secs_; }
    constexpr std::uint32_t subsec_nanos() const { return nanos_; }
    constexpr unsigned __int128 total_nanos() const {
        return static_cast<unsigned __int128>(secs_) * kNanosPerSecond + nanos_;
    }
    // Whole microseconds / milliseconds, saturating at the u64 range.
    constexpr std::uint64_t as_micros() const { return divided_total(1000); }
    constexpr std::uint64_t as_millis() const { return divided_total(1'000'000); }
    constexpr std::uint64_t as_nanos_saturating() const { return clamp64(total_nanos()); }
    constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

    // Seconds and nanoseconds apart, with a carry: no 128-bit division on
    // the paths every packet takes.
    friend constexpr Duration operator+(Duration a, Duration b) {
        std::uint32_t nanos = a.nanos_ + b.nanos_;
        std::uint64_t secs = 0;
        const bool carry = nanos >= kNanosPerSecond;
        if (carry) {
            nanos -= kNanosPerSecond;
        }
        if (__builtin_add_overflow(a.secs_, b.secs_, &secs) || __builtin_add_overflow(secs, carry ? 1u : 0u, &secs)) {
            return max();
        }
        return Duration{secs, nanos};
    }
    // Saturates at zero.
    friend constexpr Duration operator-(Duration a, Duration b) {
        if (a <= b) {
            return zero();
        }
        if (a.nanos_ >= b.nanos_) {
            return Duration{a.secs_ - b.secs_, a.nanos_ - b.nanos_};
        }
        return Duration{a.secs_ - b.secs_ - 1, a.nanos_ + kNanosPerSecond - b.nanos_};
    }
    friend constexpr Duration operator*(Duration a, std::uint64_t k) {
        // Nanoseconds in 64 bits for every duration of a path's timers.
        std::uint64_t nanos = 0;
        if (!__builtin_mul_overflow(a.secs_, std::uint64_t{kNanosPerSecond}, &nanos) &&
            !__builtin_add_overflow(nanos, std::uint64_t{a.nanos_}, &nanos) &&
            !__builtin_mul_overflow(nanos, k, &nanos)) {
            return from_nanos(nanos);
        }
        const unsigned __int128 t = a.total_nanos();
        unsigned __int128 product = 0;
        if (__builtin_mul_overflow(t, static_cast<unsigned __int128>(k), &product) || product > max().total_nanos()) {
            return max();
        }
        return from_total_nanos(product);
    }
    // Exact division of the whole value, rounded down; dividing by zero
    // would be a caller fault and yields the largest duration.
    friend constexpr Duration operator/(Duration a, std::uint64_t k) {
        if (k == 0) {
            return max();
        }
        const unsigned __int128 t = a.total_nanos();
        if (t <= std::numeric_limits<std::uint64_t>::max()) {
            return from_nanos(static_cast<std::uint64_t>(t) / k);
        }
        return from_total_nanos(t / k);
    }
    Duration& operator+=(Duration o) { return *this = *this + o; }
    Duration& operator-=(Duration o) { return *this = *this - o; }

    friend constexpr bool operator==(Duration, Duration) = default;
    friend constexpr std::strong_ordering operator<=>(Duration a, Duration b) {
        if (auto c = a.secs_ <=> b.secs_; c != 0) {
            return c;
        }
        return a.nanos_ <=> b.nanos_;
    }

private:
    constexpr Duration(std::uint64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
    constexpr std::uint64_t divided_total(std::uint64_t unit) const {
        const unsigned __int128 t = total_nanos();
        if (t <= std::numeric_limits<std::uint64_t>::max()) {
            return static_cast<std::uint64_t>(t) / unit;
        }
        return clamp64(t / unit);
    }
    static constexpr std::uint64_t clamp64(unsigned __int128 v) {
        return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(v);
    }

    std::uint64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

// A point on the driver's monotonic clock, kept as the time since the
// clock's origin.
class Instant {
public:
    constexpr Instant() = default;
    static constexpr Instant from_origin(Duration since) { return Instant{since}; }

    constexpr Duration since_origin() const { return since_; }
    // Time from `earlier` to this instant, zero when `earlier` is later.
    constexpr Duration saturating_since(Instant earlier) const { return since_ - earlier.since_; }

    friend constexpr Instant operator+(Instant t, Duration d) { return Instant{t.since_ + d}; }
    friend constexpr Instant operator-(Instant t, Duration d) { return Instant{t.since_ - d}; }
    friend constexpr Duration operator-(Instant a, Instant b) { return a.saturating_since(b); }
    Instant& operator+=(Duration d) { return *this = *this + d; }

    friend constexpr bool operator==(Instant, Instant) = default;
    friend constexpr auto operator<=>(Instant a, Instant b) { return a.since_ <=> b.since_; }

private:
    constexpr explicit Instant(Duration d) : since_(d) {}
    Duration since_;
};

}  // namespace korvane::quic
