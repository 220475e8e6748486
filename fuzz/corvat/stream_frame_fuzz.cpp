// The plaintext of a stream frame as the relay stream receiver splits it:
// alias length, alias, payload. What parses must lie inside the frame, its
// alias valid UTF-8 ("default" for an empty one), and the frame written
// back from alias and payload must parse the same.
#include <span>
#include <string_view>

#include "corvat/network/receiver/packet/stream_frame.hpp"
#include "harness/round_trip.hpp"
#include "platform/text/utf8.hpp"

namespace {

using korvane::corvat::network::receiver::parse_stream_frame;
using korvane::fuzz::Input;

Input frame(std::string_view alias, std::string_view payload) {
    Input out{static_cast<std::uint8_t>(alias.size())};
    out.insert(out.end(), alias.begin(), alias.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    return {frame("", "payload"), frame("files", ""), frame("chat", "hello"), Input{5, 'a'}, Input{}};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto parsed = parse_stream_frame(input);
    if (!parsed) return 0;
    const auto* end = data + size;
    korvane::fuzz::require(parsed->payload.empty() ||
                           (parsed->payload.data() >= data && parsed->payload.data() + parsed->payload.size() == end));
    korvane::fuzz::require(korvane::platform::text::is_valid_utf8(
        {reinterpret_cast<const std::uint8_t*>(parsed->alias.data()), parsed->alias.size()}));
    const bool default_alias = data[0] == 0;
    korvane::fuzz::require(!default_alias || parsed->alias == "default");
    if (!default_alias) {
        // The parse borrows from the frame: it must outlive the comparison.
        const Input written =
            frame(parsed->alias, {reinterpret_cast<const char*>(parsed->payload.data()), parsed->payload.size()});
        const auto again = parse_stream_frame(written);
        korvane::fuzz::require(
            again && again->alias == parsed->alias &&
            std::equal(again->payload.begin(), again->payload.end(), parsed->payload.begin(), parsed->payload.end()));
    }
    return 0;
}
