// Small values for lane and queue tests: transfer ids filled with one byte
// and frames that are just text.
#pragma once

#include "relay/api/transfer_id.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane::corvat::test_support {

inline relay::api::TransferId filled_id(std::uint8_t n) {
    relay::api::TransferId out{};
    out.fill(n);
    return out;
}

inline std::vector<std::uint8_t> text_frame(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace korvane::corvat::test_support
