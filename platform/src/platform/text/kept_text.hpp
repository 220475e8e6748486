// A copy of a short text kept in the object itself (`KeptText<N>`): for a
// text read under a lock and used after the lock is released, such as a
// relay's identity, without a heap allocation when it has at most `N`
// characters. A longer text is kept on the heap, so every text is kept.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::platform::text {

template <std::size_t N>
class KeptText {
public:
    KeptText() = default;
    explicit KeptText(std::string_view text) { assign(text); }
    // So that a field of this type is set as a string field is.
    KeptText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }

    void assign(std::string_view text) {
        size_ = text.size();
        if (size_ <= N) {
            std::ranges::copy(text, chars_.begin());
            long_.clear();
        } else {
            long_.assign(text);
        }
    }

    std::string_view view() const noexcept {
        return size_ <= N ? std::string_view(chars_.data(), size_) : std::string_view(long_);
    }
    operator std::string_view() const noexcept { return view(); }

private:
    std::array<char, N> chars_{};
    std::size_t size_ = 0;
    std::string long_;
};

}  // namespace korvane::platform::text
