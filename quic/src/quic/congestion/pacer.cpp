/*
 * Decides when a path may send its next datagram by keeping a bucket of byte tokens that fills at
 * the current rate description. pacing_delay first brings that description up to date through
 * pacing_rate_update, then lets rate_delay or window_delay answer with nothing for an immediate
 * send or with an instant to try again. A refusal can open a wait whose accrual is banked in
 * saved_tokens_ and paid out later; that payout may stand above capacity_ until credit_until_.
 * pacing_delay does not charge the datagram, so the caller has to report sent packets through
 * charge_sent_packet.
 */
#include "quic/congestion/pacer.hpp"

#include <algorithm>
#include <limits>

namespace korvane::quic::congestion {
namespace {

using u128 = unsigned __int128;
constexpr u128 kU128Max = ~u128{0};
constexpr u128 kNanosPerSecond = 1'000'000'000;

u128 mul_sat(u128 a, u128 b) noexcept {
    if (a != 0 && b > kU128Max / a) return kU128Max;
    return a * b;
}

std::uint64_t to_u64_sat(u128 v) noexcept {
    return v > kMaxBytes ? kMaxBytes : static_cast<std::uint64_t>(v);
}

u128 clamp_u128(u128 v, u128 low, u128 high) noexcept {
    return std::min(std::max(v, low), high);
}

// Adding one after the division avoids n + d - 1, which would wrap when n is the saturated maximum
// from mul_sat.
u128 ceil_div(u128 n, u128 d) noexcept {
    return n / d + (n % d != 0 ? 1 : 0);
}

u128 nanos(Duration d) noexcept {
    return d.total_nanos();
}

// The product of two 64-bit factors when it fits in 64 bits: the common
// case, which then divides without a 128-bit division.
bool product_fits(u128 a, u128 b, std::uint64_t& product) noexcept {
    return a <= kMaxBytes && b <= kMaxBytes &&
           !__builtin_mul_overflow(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b), &product);
}

// The window description of a target already known not to be a fixed rate.
// std::get, std::visit and the variant's operator== all have a throwing path
// (a wrong or valueless alternative) that these noexcept functions keep out.
const WindowOverRtt& window_target(const PacingTarget& target) noexcept {
    return *std::get_if<WindowOverRtt>(&target);
}

bool same_target(const PacingTarget& a, const PacingTarget& b) noexcept {
    if (a.index() != b.index()) return false;
    if (const auto* fixed = std::get_if<FixedRate>(&a)) return *fixed == *std::get_if<FixedRate>(&b);
    return window_target(a) == window_target(b);
}

}  // namespace

// With a fixed rate the bucket is 2 ms of the rate held between 10 and 256 MTUs, but no more than
// 10 ms of it and no less than one MTU. At an MTU of 1200, 10,000,000 bytes/s gives 20000, while
// 1,000,000 gives 10000, since the 10 ms bound undercuts the 12000 floor.
std::uint64_t pacing_capacity(const PacingTarget& target, std::uint16_t mtu) noexcept {
    const u128 m = mtu;
    if (const auto* rate = std::get_if<FixedRate>(&target)) {
        const u128 r = rate->bytes_per_second;
        return to_u64_sat(std::min(std::max(r / 100, m), clamp_u128(r / 500, 10 * m, 256 * m)));
    }
    const auto& w = window_target(target);
    const u128 rtt = std::max<u128>(nanos(w.rtt), 1);
    return to_u64_sat(clamp_u128(mul_sat(w.window, 2'000'000) / rtt, 10 * m, 256 * m));
}

std::uint64_t pacing_accrual(const PacingTarget& target, Duration elapsed) noexcept {
    const u128 e = nanos(elapsed);
    std::uint64_t product = 0;
    if (const auto* rate = std::get_if<FixedRate>(&target)) {
        if (product_fits(e, rate->bytes_per_second, product)) return product / 1'000'000'000u;
        return to_u64_sat(mul_sat(e, rate->bytes_per_second) / kNanosPerSecond);
    }
    const auto& w = window_target(target);
    const u128 rtt = nanos(w.rtt);
    if (rtt == 0) return 0;
    const std::uint64_t scale = w.slow_start ? 2 : 5;
    const u128 divisor = w.slow_start ? rtt : mul_sat(rtt, 4);
    // Each step must fit in 64 bits, else the 128-bit path starts again from the untouched e and
    // window. A 100000-byte window over 100 ms accrues 12500 bytes in 10 ms, or 20000 in slow
    // start.
    if (product_fits(e, w.window, product) && product_fits(product, scale, product) && divisor <= kMaxBytes) {
        return product / static_cast<std::uint64_t>(divisor);
    }
    return to_u64_sat(mul_sat(mul_sat(e, w.window), scale) / divisor);
}

std::optional<Duration> pacing_release_time(const PacingTarget& target, std::uint64_t deficit) noexcept {
    u128 ns = 0;
    if (const auto* rate = std::get_if<FixedRate>(&target)) {
        const std::uint64_t per_second = std::max<std::uint64_t>(rate->bytes_per_second, 1);
        std::uint64_t product = 0;
        if (product_fits(deficit, kNanosPerSecond, product)) {
            return Duration::from_nanos(product / per_second + (product % per_second != 0 ? 1 : 0));
        }
        ns = ceil_div(mul_sat(deficit, kNanosPerSecond), per_second);
    } else {
        const auto& w = window_target(target);
        // The lower bound keeps the divisor nonzero. For 12000 bytes at a window of 100000 over
        // 100 ms the wait is 12000 * 100 ms * 4 / 500000 = 9.6 ms, which pacing_accrual turns back
        // into 12000.
        const u128 window = std::clamp<std::uint64_t>(w.window, 1, 4'294'967'295ULL);
        const u128 rtt = nanos(w.rtt);
        ns = w.slow_start ? ceil_div(mul_sat(deficit, rtt), window * 2)
                          : ceil_div(mul_sat(mul_sat(deficit, rtt), 4), window * 5);
    }
    if (ns > Duration::max().total_nanos()) return std::nullopt;
    return Duration::from_total_nanos(ns);
}

// Members initialise in the order the class declares them. saved_rate_ and capacity_ read rate_,
// and tokens_ reads capacity_, so moving those declarations could read a value not yet set.
Pacer::Pacer(Instant now, Duration initial_rtt, std::uint64_t initial_window, std::uint16_t mtu,
             std::optional<std::uint64_t> max_burst) noexcept
    : max_burst_(max_burst),
      last_refill_(now),
      clock_(now),
      rate_(WindowOverRtt{initial_rtt, initial_window, false}),
      saved_rate_(rate_),
      capacity_(pacing_capacity(rate_, mtu)),
      window_(initial_window),
      tokens_(capacity_),
      mtu_(mtu) {}

void Pacer::advance_clock(Instant now) noexcept {
    clock_ = std::max(clock_, now);
}

void Pacer::add_capped(std::uint64_t accrued) noexcept {
    tokens_ = std::min(capacity_, sat_add(tokens_, accrued));
}

// Needs an open wait, since saved_since_ is dereferenced. Each stretch of a wait is valued at the
// rate that held during it: 4 ms at 1,000,000 bytes/s and then 6 ms at 2,000,000 bank 4000 and
// 12000 bytes.
void Pacer::close_out_wait(const PacingTarget& next) noexcept {
    saved_tokens_ = sat_add(saved_tokens_, pacing_accrual(saved_rate_, elapsed_between(*saved_since_, clock_)));
    saved_since_ = clock_;
    saved_rate_ = next;
}

void Pacer::start_wait() noexcept {
    saved_rate_ = rate_;
    saved_tokens_ = 0;
    saved_since_ = clock_;
}

void Pacer::charge_sent_packet(std::uint64_t bytes) noexcept {
    if (bytes == 0) return;
    tokens_ = sat_sub(tokens_, bytes);
    burst_bytes_ = sat_add(burst_bytes_, bytes);
    sent_since_refill_ = true;
}

void Pacer::pacing_rate_update(Instant now, std::uint64_t window, std::uint16_t mtu,
                               const PacingTarget& target) noexcept {
    advance_clock(now);
    if (credit_until_ && clock_ >= *credit_until_) refill_pacing_tokens(clock_);

    if (std::holds_alternative<FixedRate>(target)) {
        // An unchanged description returns before last_refill_ moves, so a fraction of a byte
        // built up so far is not dropped by frequent calls.
        if (same_target(rate_, target) && window == window_ && mtu == mtu_) return;
        if (saved_since_) {
            close_out_wait(target);
        } else if (!credit_until_) {
            // Time up to now is accrued at the old rate, so this must come before rate_ is
            // replaced. During a payout nothing is added, because credit_until_ marks how long the
            // granted tokens already cover.
            const std::uint64_t accrued = pacing_accrual(rate_, elapsed_between(last_refill_, clock_));
            if (accrued != 0) add_capped(accrued);
        }
        capacity_ = pacing_capacity(target, mtu);
        // While credited, the granted tokens survive up to the largest bucket.
        tokens_ = std::min(tokens_, credit_until_ ? sat_mul(256, mtu_) : capacity_);
        rate_ = target;
        window_ = window;
        mtu_ = mtu;
        last_refill_ = clock_;
        return;
    }

    if (window == window_ && mtu == mtu_ && same_target(rate_, target)) return;
    // A smaller window or a new MTU goes through the full refill, which can end a wait or payout;
    // a larger window leaves them running and just closes the wait's current stretch.
    if (window < window_ || mtu != mtu_) {
        refill_pacing_tokens(clock_);
    } else if (saved_since_) {
        close_out_wait(target);
    } else if (!credit_until_) {
        add_capped(pacing_accrual(rate_, elapsed_between(last_refill_, clock_)));
        last_refill_ = clock_;
    }
    capacity_ = pacing_capacity(target, mtu);
    window_ = window;
    mtu_ = mtu;
    rate_ = target;
    tokens_ = std::min(tokens_, credit_until_ ? sat_mul(256, mtu) : capacity_);
}

void Pacer::refill_pacing_tokens(Instant now) noexcept {
    if (const auto* rate = std::get_if<FixedRate>(&rate_)) {
        if (saved_since_) {
            saved_since_.reset();
            // saved_tokens_ holds the closed stretches of the wait. last_refill_ stands at the
            // start of the open one, so the accrual below adds that stretch without counting time
            // twice.
            tokens_ = sat_add(tokens_, saved_tokens_);
        }
        const Instant t = std::max(clock_, now);
        const Duration e = elapsed_between(last_refill_, t);
        const std::uint64_t accrued = pacing_accrual(*rate, e);
        if (accrued == 0) {
            // Less than a byte so far: keep last_refill so the fraction is not lost.
            clock_ = t;
            tokens_ = std::min(capacity_, tokens_);
        } else {
            last_refill_ = clock_ = t;
            add_capped(accrued);
        }
        credit_until_.reset();
        sent_since_refill_ = false;
        return;
    }
    // For a window target nothing changes here while admission is inactive: the clock, an open
    // wait and a payout stay as they are.
    if (!admission_active_) return;
    const Instant t = std::max(clock_, now);
    std::uint64_t credit = 0;
    if (saved_since_) {
        const Instant since = *saved_since_;
        saved_since_.reset();
        credit = sat_add(saved_tokens_, pacing_accrual(saved_rate_, elapsed_between(since, t)));
    } else if (!credit_until_) {
        credit = pacing_accrual(rate_, elapsed_between(last_refill_, t));
    }
    credit_until_.reset();
    sent_since_refill_ = false;
    add_capped(credit);
    last_refill_ = clock_ = t;
}

std::optional<Instant> Pacer::pacing_delay(Duration rtt, std::uint64_t bytes, std::uint16_t mtu, std::uint64_t window,
                                           std::uint64_t window_headroom, Instant now) noexcept {
    PacingTarget target = rate_;
    if (auto* w = std::get_if<WindowOverRtt>(&target)) {
        w->rtt = rtt;
        w->window = window;
    }
    pacing_rate_update(now, window, mtu, target);
    if (const auto* rate = std::get_if<FixedRate>(&rate_)) return rate_delay(*rate, bytes, mtu, window_headroom);
    return window_delay(window_target(rate_), bytes, mtu, window_headroom);
}

std::optional<Instant> Pacer::rate_delay(const FixedRate& rate, std::uint64_t bytes, std::uint16_t mtu,
                                         std::uint64_t window_headroom) noexcept {
    enum class Step { Check, Burst };
    Step next = Step::Burst;
    bool zero_credit_wait = false;

    // Accrue.
    const OptionalInstant taken = saved_since_;
    saved_since_.reset();
    if (!taken) {
        if (!credit_until_) {
            const std::uint64_t accrued = pacing_accrual(rate_, elapsed_between(last_refill_, clock_));
            add_capped(accrued);
            if (accrued != 0) last_refill_ = clock_;
            next = Step::Burst;
        } else {
            next = Step::Check;
        }
    } else {
        const std::uint64_t credit =
            sat_add(saved_tokens_, pacing_accrual(saved_rate_, elapsed_between(*taken, clock_)));
        if (credit == 0) {
            // Less than one byte so far: the wait keeps its original start, and zero_credit_wait
            // stops it from being restarted below. At 1,000,000 bytes/s a byte takes 1000 ns, so
            // polls 400 ns apart would otherwise add nothing each time.
            saved_since_ = taken;
            zero_credit_wait = true;
            next = credit_until_ ? Step::Check : Step::Burst;
        } else {
            // The payout may exceed capacity_, up to 256 MTUs, but not the room left in the
            // window. The horizon below is the time the rate needs to earn these tokens.
            tokens_ = std::min({sat_add(tokens_, credit), window_headroom, sat_mul(256, mtu)});
            last_refill_ = clock_;
            const std::optional<Duration> release = pacing_release_time(rate_, tokens_);
            const Instant horizon = release ? add_saturating(clock_, *release) : kNever;
            if (release && horizon != kNever) {
                credit_until_ = horizon;
                next = Step::Check;
            } else {
                next = Step::Burst;
            }
        }
    }

    if (next == Step::Check) {
        tokens_ = std::min(tokens_, window_headroom);
        if (tokens_ >= bytes) return std::nullopt;
        credit_until_.reset();
    }

    // Burst.
    const std::uint64_t burst =
        std::clamp(max_burst_.value_or(capacity_), std::uint64_t{mtu}, std::max<std::uint64_t>(capacity_, mtu));
    // Bytes count against the same burst for half the time the rate needs to earn it: 10000 bytes
    // at 1,000,000 bytes/s take 10 ms, so a new burst may begin after 5 ms.
    const Duration half = from_seconds(static_cast<double>(burst) / static_cast<double>(rate.bytes_per_second) / 2.0);
    const Instant deadline = burst_start_ ? add_saturating(*burst_start_, half) : clock_;
    std::uint64_t sent = 0;
    if (clock_ < deadline) {
        sent = burst_bytes_;
    } else {
        burst_bytes_ = 0;
    }
    const std::uint64_t need = std::min(burst, bytes);

    // Wait.
    if (tokens_ < need || sat_add(sent, need) > burst) {
        // The wait aims for a whole burst, not just this datagram: with a burst of 10000 and 800
        // tokens it is 9200 bytes, or 9.2 ms at 1,000,000 bytes/s.
        const std::optional<Duration> release = pacing_release_time(rate_, sat_sub(burst, tokens_));
        const Instant send_time = release ? add_saturating(clock_, *release) : kNever;
        if (!zero_credit_wait) {
            start_wait();
            last_refill_ = clock_;
        }
        // When the burst limit alone refused and the tokens cover a burst, the deficit is 0 and
        // send_time is now, so the later deadline has to be the answer.
        if (sat_add(sent, need) > burst && deadline >= send_time) return deadline;
        return send_time;
    }

    // Go.
    if (sent == 0) burst_start_ = clock_;
    return std::nullopt;
}

std::optional<Instant> Pacer::window_delay(const WindowOverRtt& rate, std::uint64_t bytes, std::uint16_t mtu,
                                           std::uint64_t window_headroom) noexcept {
    if (const OptionalInstant taken = saved_since_) {
        saved_since_.reset();
        const std::uint64_t credit =
            sat_add(saved_tokens_, pacing_accrual(saved_rate_, elapsed_between(*taken, clock_)));
        tokens_ = std::min({sat_add(tokens_, credit), window_headroom, sat_mul(256, mtu)});
        last_refill_ = clock_;
        const std::optional<Duration> release = pacing_release_time(rate_, tokens_);
        credit_until_ = release ? add_saturating(clock_, *release) : kNever;
    }
    if (tokens_ >= bytes) return std::nullopt;
    if (rate.window >= (std::uint64_t{1} << 32) || rate.rtt.is_zero()) {
        refill_pacing_tokens(clock_);
        return std::nullopt;
    }
    if (!credit_until_) {
        add_capped(pacing_accrual(rate_, elapsed_between(last_refill_, clock_)));
        last_refill_ = clock_;
    }
    if (tokens_ < bytes) {
        credit_until_.reset();
        sent_since_refill_ = false;
        // Cannot wrap, as tokens_ is below bytes here. The wait is for a full bucket: a capacity
        // of 12000 and 700 tokens leave 11300 bytes to earn.
        const std::uint64_t deficit = std::max(capacity_, bytes) - tokens_;
        if (admission_active_) start_wait();
        const std::optional<Duration> release = pacing_release_time(rate_, deficit);
        return release ? add_saturating(clock_, *release) : kNever;
    }
    return std::nullopt;
}

}  // namespace korvane::quic::congestion
