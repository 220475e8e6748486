#include "support/lossy_link.hpp"

namespace korvane::corvat::test_support {

namespace runtime = platform::runtime;

LossyLink::LossyLink(std::uint64_t seed, LinkImpairment impairment, std::shared_ptr<runtime::ManualClock> clock)
    : random_(seed), impairment_(impairment), clock_(std::move(clock)) {}

void LossyLink::post(std::string from, std::string to, std::vector<std::uint8_t> frame) {
    ++posted_;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (cut_ || chance(random_) < impairment_.loss) {
        ++lost_;
        return;
    }
    int copies = chance(random_) < impairment_.duplicate ? 2 : 1;
    if (copies == 2) ++duplicated_;
    for (int copy = 0; copy < copies; ++copy) {
        runtime::Duration extra{};
        if (impairment_.jitter > runtime::Duration::zero()) {
            std::uniform_int_distribution<runtime::Duration::rep> hold(0, impairment_.jitter.count());
            extra = runtime::Duration(hold(random_));
        }
        in_flight_.emplace(std::pair{clock_->now() + impairment_.latency + extra, sequence_++},
                           Delivery{from, to, frame});
    }
}

std::optional<LossyLink::Delivery> LossyLink::take_due() {
    if (in_flight_.empty() || in_flight_.begin()->first.first > clock_->now()) return std::nullopt;
    Delivery out = std::move(in_flight_.begin()->second);
    in_flight_.erase(in_flight_.begin());
    return out;
}

std::optional<runtime::Instant> LossyLink::next_arrival() const {
    if (in_flight_.empty()) return std::nullopt;
    return in_flight_.begin()->first.first;
}

void LossyLink::cut() {
    cut_ = true;
    lost_ += in_flight_.size();
    in_flight_.clear();
}

}  // namespace korvane::corvat::test_support
