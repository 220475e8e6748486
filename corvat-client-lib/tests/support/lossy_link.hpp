// An in-memory link between two ends for file-transfer tests: frames posted
// to it arrive after a latency, a seeded generator loses and duplicates
// some, and a jitter holds each up to that much longer, which reorders
// them. Time is a manual clock's; the test takes frames out as they come
// due. Cutting the link loses everything in flight and everything after.
#pragma once

#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvane::corvat::test_support {

struct LinkImpairment {
    double loss = 0.0;
    double duplicate = 0.0;
    platform::runtime::Duration latency = std::chrono::milliseconds(10);
    // Each frame is held up to this much longer, which reorders frames.
    platform::runtime::Duration jitter = std::chrono::milliseconds(0);
};

class LossyLink {
public:
    struct Delivery {
        std::string from;
        std::string to;
        std::vector<std::uint8_t> frame;
    };

    LossyLink(std::uint64_t seed, LinkImpairment impairment, std::shared_ptr<platform::runtime::ManualClock> clock);

    void post(std::string from, std::string to, std::vector<std::uint8_t> frame);
    // The next frame whose time has come, if any.
    std::optional<Delivery> take_due();
    std::optional<platform::runtime::Instant> next_arrival() const;

    void cut();
    std::size_t frames_posted() const { return posted_; }
    std::size_t frames_lost() const { return lost_; }
    std::size_t frames_duplicated() const { return duplicated_; }

private:
    std::mt19937_64 random_;
    LinkImpairment impairment_;
    std::shared_ptr<platform::runtime::ManualClock> clock_;
    std::map<std::pair<platform::runtime::Instant, std::uint64_t>, Delivery> in_flight_;
    std::uint64_t sequence_ = 0;
    bool cut_ = false;
    std::size_t posted_ = 0;
    std::size_t lost_ = 0;
    std::size_t duplicated_ = 0;
};

}  // namespace korvane::corvat::test_support
