// What the impairment proxy does to the datagrams of one direction, decided
// by a seeded generator so that a run can be repeated: loss, duplication,
// a delay with jitter, reordering (a datagram held back so that later ones
// overtake it), and a bottleneck of fixed rate (a token bucket) with a
// bounded queue. The model computes every datagram's release time itself;
// the proxy only sends when that time has come, so tests check the model
// directly with times of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <queue>
#include <vector>

namespace korvane::testbed::proxy {

struct Impairment {
    // Bottleneck rate in bytes per second; 0: no bottleneck.
    std::uint64_t rate_bytes_per_second = 0;
    // Token bucket depth: the most bytes that leave at once after a pause
    // (never less than the datagram at hand).
    std::uint64_t burst_bytes = 0;
    // Bytes waiting for the bottleneck beyond this are dropped.
    std::uint64_t queue_bytes = 1u << 20;
    // Each datagram's delay is drawn evenly from [delay - jitter, delay +
    // jitter] (never below 0); jitter alone can reorder.
    std::chrono::nanoseconds delay{0};
    std::chrono::nanoseconds jitter{0};
    // Probabilities, per datagram.
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;
    // How long a reordered datagram is held back beyond its delay.
    std::chrono::nanoseconds reorder_delay{std::chrono::milliseconds(1)};
};

struct ImpairmentCounts {
    std::uint64_t arrived = 0;
    std::uint64_t arrived_bytes = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t queue_dropped = 0;
    std::uint64_t released = 0;
    std::uint64_t released_bytes = 0;
    // Released, but the socket refused them (the proxy's own loss).
    std::uint64_t send_failed = 0;
};

struct ReleasedDatagram {
    std::uint64_t at_ns = 0;
    std::vector<std::uint8_t> bytes;
    // The caller's mark (the proxy's flow).
    std::uint64_t tag = 0;
};

class ImpairmentModel {
public:
    ImpairmentModel(const Impairment& settings, std::uint64_t seed);

    // A datagram arrives at `now_ns`.
    void arrive(std::uint64_t now_ns, std::vector<std::uint8_t> bytes, std::uint64_t tag);
    // When something next happens inside (a datagram reaches the bottleneck
    // or leaves it); none when the model is empty.
    std::optional<std::uint64_t> next_event() const;
    // Appends every datagram released at or before `now_ns`, in release
    // order, each with its computed release time.
    void release_due(std::uint64_t now_ns, std::vector<ReleasedDatagram>& out);

    const Impairment& settings() const { return settings_; }
    const ImpairmentCounts& counts() const { return counts_; }
    ImpairmentCounts& counts() { return counts_; }

private:
    struct InTransit {
        std::uint64_t at_ns = 0;
        std::uint64_t order = 0;
        std::vector<std::uint8_t> bytes;
        std::uint64_t tag = 0;
        bool operator>(const InTransit& other) const {
            return at_ns != other.at_ns ? at_ns > other.at_ns : order > other.order;
        }
    };
    double draw();
    // The datagram reaches the bottleneck at `at_ns`.
    void enter(std::uint64_t at_ns, std::vector<std::uint8_t> bytes, std::uint64_t tag);

    Impairment settings_;
    std::uint64_t state_;
    std::uint64_t order_ = 0;
    std::priority_queue<InTransit, std::vector<InTransit>, std::greater<>> transit_;
    std::deque<ReleasedDatagram> queue_;
    std::uint64_t queued_bytes_ = 0;
    // Token bucket: tokens in billionths of a byte, as of `tokens_at_`.
    unsigned __int128 tokens_ = 0;
    std::uint64_t tokens_at_ = 0;
    bool bucket_started_ = false;
    ImpairmentCounts counts_;
};

}  // namespace korvane::testbed::proxy
