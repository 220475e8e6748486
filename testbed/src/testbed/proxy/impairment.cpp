/*
 * Turns the arrival of datagrams into computed release times. arrive settles loss, duplication,
 * delay and reordering and puts each surviving copy in transit_, ordered by the time it reaches
 * the bottleneck. release_due plays both containers forward in time order, moving a datagram from
 * transit_ through enter into queue_, and from there to the caller. No clock is read here: times
 * come from the caller, in nanoseconds.
 */
#include "testbed/proxy/impairment.hpp"

#include <algorithm>
#include <limits>

namespace korvane::testbed::proxy {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// splitmix64: a small generator whose sequence depends only on its seed.
std::uint64_t next_random(std::uint64_t& state) {
    // Only this increment changes the state; the mixing below works on a copy, so the sequence
    // follows from the seed alone.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

ImpairmentModel::ImpairmentModel(const Impairment& settings, std::uint64_t seed) : settings_(settings), state_(seed) {}

double ImpairmentModel::draw() {
    // The top 53 bits fill a double's precision, so the result is in [0, 1): a probability of 0
    // never comes true and a probability of 1 always does.
    return static_cast<double>(next_random(state_) >> 11) * 0x1.0p-53;
}

void ImpairmentModel::arrive(std::uint64_t now_ns, std::vector<std::uint8_t> bytes, std::uint64_t tag) {
    ++counts_.arrived;
    counts_.arrived_bytes += bytes.size();
    // One draw per decision, in a fixed order, so that a seed replays.
    const bool lost = draw() < settings_.loss;
    const bool twice = draw() < settings_.duplicate;
    // A lost datagram uses two draws, a single one four and a duplicated one six. Loss wins over
    // duplication, so a datagram drawn for both counts only as lost.
    if (lost) {
        ++counts_.lost;
        return;
    }
    if (twice) {
        ++counts_.duplicated;
    }
    const auto delay = static_cast<std::uint64_t>(settings_.delay.count());
    const auto jitter = static_cast<std::uint64_t>(settings_.jitter.count());
    for (int copy = twice ? 2 : 1; copy > 0; --copy) {
        const double spread = draw();
        const bool held = draw() < settings_.reorder;
        std::uint64_t in_flight = delay;
        // With delay 10 and jitter 4 the offset is 0 to 7, giving 6 to 13. Adding before
        // subtracting keeps the unsigned value from wrapping, and a result below zero becomes 0.
        if (jitter > 0) {
            const auto offset = static_cast<std::uint64_t>(spread * static_cast<double>(2 * jitter));
            in_flight = delay + offset >= jitter ? delay + offset - jitter : 0;
        }
        if (held) {
            ++counts_.reordered;
            in_flight += static_cast<std::uint64_t>(settings_.reorder_delay.count());
        }
        // order_ breaks ties, so copies with equal times keep their order of arrival. Only the
        // last copy may take the bytes, since the first still needs them.
        transit_.push(InTransit{now_ns + in_flight, order_++, copy == 1 ? std::move(bytes) : bytes, tag});
    }
}

void ImpairmentModel::enter(std::uint64_t at_ns, std::vector<std::uint8_t> bytes, std::uint64_t tag) {
    const std::uint64_t size = bytes.size();
    const std::uint64_t rate = settings_.rate_bytes_per_second;
    if (rate == 0) {
        queue_.push_back(ReleasedDatagram{at_ns, std::move(bytes), tag});
        queued_bytes_ += size;
        return;
    }
    // queued_bytes_ counts what has been scheduled and not yet released, so release_due must have
    // taken out earlier departures before this check.
    if (queued_bytes_ + size > settings_.queue_bytes) {
        ++counts_.queue_dropped;
        return;
    }
    // The datagram leaves once the one before it has left and the bucket
    // holds its size in tokens.
    std::uint64_t start = at_ns;
    if (!queue_.empty()) {
        start = std::max(start, queue_.back().at_ns);
    }
    // Scaling by a billion makes rate times nanoseconds a whole number of tokens. In 64 bits,
    // 125,000,000 bytes per second would overflow after about 148 seconds.
    const unsigned __int128 capacity =
        static_cast<unsigned __int128>(std::max(settings_.burst_bytes, size)) * kNanosPerSecond;
    if (!bucket_started_) {
        bucket_started_ = true;
        tokens_ = capacity;
        tokens_at_ = start;
    }
    // Keeps the unsigned difference below from going negative.
    start = std::max(start, tokens_at_);
    unsigned __int128 tokens = tokens_ + static_cast<unsigned __int128>(rate) * (start - tokens_at_);
    tokens = std::min(tokens, capacity);
    const unsigned __int128 cost = static_cast<unsigned __int128>(size) * kNanosPerSecond;
    std::uint64_t leave = start;
    if (tokens < cost) {
        const unsigned __int128 missing = cost - tokens;
        // Rounded up, so the tokens cover the cost on leaving. At 1000 bytes per second with an
        // empty bucket, 100 bytes wait 100 ms.
        const auto wait = static_cast<std::uint64_t>((missing + rate - 1) / rate);
        leave = start + wait;
        tokens += static_cast<unsigned __int128>(rate) * wait;
    }
    tokens_ = tokens - cost;
    tokens_at_ = leave;
    queue_.push_back(ReleasedDatagram{leave, std::move(bytes), tag});
    queued_bytes_ += size;
}

std::optional<std::uint64_t> ImpairmentModel::next_event() const {
    std::optional<std::uint64_t> next;
    if (!transit_.empty()) {
        next = transit_.top().at_ns;
    }
    if (!queue_.empty()) {
        next = next ? std::min(*next, queue_.front().at_ns) : queue_.front().at_ns;
    }
    return next;
}

void ImpairmentModel::release_due(std::uint64_t now_ns, std::vector<ReleasedDatagram>& out) {
    constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    while (!queue_.empty() || !transit_.empty()) {
        const std::uint64_t leaves = queue_.empty() ? kNever : queue_.front().at_ns;
        const std::uint64_t reaches = transit_.empty() ? kNever : transit_.top().at_ns;
        if (std::min(leaves, reaches) > now_ns) {
            return;
        }
        // A departure first at equal times: it frees the queue.
        if (!queue_.empty() && leaves <= reaches) {
            ReleasedDatagram released = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= released.bytes.size();
            ++counts_.released;
            counts_.released_bytes += released.bytes.size();
            out.push_back(std::move(released));
        } else {
            // top() is const, hence the cast. The move empties only the bytes; the time and order
            // that pop() compares stay intact.
            InTransit moving = std::move(const_cast<InTransit&>(transit_.top()));
            transit_.pop();
            enter(moving.at_ns, std::move(moving.bytes), moving.tag);
        }
    }
}

}  // namespace korvane::testbed::proxy
