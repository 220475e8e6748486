#include "quic/spaces/duplicate_window.hpp"

namespace korvane::quic {

bool DuplicateWindow::check_and_insert_other(std::uint64_t number) {
    if (number >= next_) {
        const std::uint64_t d = number - next_;
        bitmap_ = d >= kReach ? 0 : ((bitmap_ << 1) | 1) << d;
        next_ = number + 1;
        return false;
    }
    const std::uint64_t d = next_ - number - 1;
    if (d == 0 || d > kReach) {
        return true;
    }
    const unsigned __int128 bit = static_cast<unsigned __int128>(1) << (d - 1);
    if ((bitmap_ & bit) != 0) {
        return true;
    }
    bitmap_ |= bit;
    return false;
}

bool DuplicateWindow::seen(std::uint64_t number) const {
    if (number >= next_) {
        return false;
    }
    const std::uint64_t d = next_ - number - 1;
    if (d == 0) {
        return true;
    }
    if (d > kReach) {
        return false;
    }
    return (bitmap_ & (static_cast<unsigned __int128>(1) << (d - 1))) != 0;
}

}  // namespace korvane::quic
