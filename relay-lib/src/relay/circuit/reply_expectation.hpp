// Whether a logged control exchange waits for an answer or is the answer.
// Log records print it by name.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::relay::circuit {

enum class ReplyExpectation : std::uint8_t { AwaitsReply = 0, Reply = 1 };

inline std::string_view debug_form(ReplyExpectation expectation) {
    return expectation == ReplyExpectation::Reply ? "Reply" : "AwaitsReply";
}

}  // namespace korvane::relay::circuit
