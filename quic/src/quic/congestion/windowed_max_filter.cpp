/*
 * Keeps three samples ordered by value and age, so that when the best leaves the window a newer
 * runner-up can take over without a stored history.
 */
#include "quic/congestion/windowed_max_filter.hpp"

namespace korvane::quic {

namespace {

// A counter value below a sample's time never expires that sample.
std::uint64_t age(const WindowedMaxFilter::Sample& s, std::uint64_t t) {
    return t >= s.time ? t - s.time : 0;
}

}  // namespace

void update_windowed_max(WindowedMaxFilter& f, std::uint64_t t, std::uint64_t v) {
    const WindowedMaxFilter::Sample fresh{true, v, t};

    // The third sample is the newest, so once it has expired the others have too.
    if (!f.best_.present || v >= f.best_.value || age(f.third_, t) > f.window_) {
        f.best_ = f.second_ = f.third_ = fresh;
        return;
    }

    if (!f.second_.present || v >= f.second_.value) {
        f.second_ = f.third_ = fresh;
    } else if (!f.third_.present || v >= f.third_.value) {
        f.third_ = fresh;
    }

    const std::uint64_t d = age(f.best_, t);
    if (d > f.window_) {
        f.best_ = f.second_;
        f.second_ = f.third_;
        f.third_ = fresh;
        if (age(f.best_, t) > f.window_) {
            f.best_ = f.second_;
            f.second_ = fresh;
            f.third_ = fresh;
        }
        return;
    }
    // Equal times mean second_ is still a copy of best_; with a window of 8, a fresh sample
    // replaces it once the best is 3 old.
    if (f.second_.time == f.best_.time && d > f.window_ / 4) {
        f.second_ = f.third_ = fresh;
        return;
    }
    if (f.third_.time == f.second_.time && d > f.window_ / 2) {
        f.third_ = fresh;
    }
}

}  // namespace korvane::quic
