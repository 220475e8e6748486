#include "relay/circuit/call_signal.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::circuit {
namespace {

TEST(CallSignalEncoding, CompactJsonOfEachVariant) {
    const std::vector<std::pair<CallSignal, std::string>> rows = {
        {api::packet::Request{true}, R"({"Request":{"video":true}})"},
        {api::packet::Request{false}, R"({"Request":{"video":false}})"},
        {api::packet::Accept{}, R"("Accept")"},
        {api::packet::Reject{}, R"("Reject")"},
        {api::packet::End{}, R"("End")"},
    };
    for (const auto& [signal, json] : rows) {
        std::string text = "SIGNAL:";
        encode_call_signal(signal, text);
        EXPECT_EQ(text, "SIGNAL:" + json) << "appended after what the buffer holds";
    }
    std::string end;
    encode_call_signal(api::packet::End{}, end);
    EXPECT_EQ(end.size(), 5u);
}

}  // namespace
}  // namespace korvane::relay::circuit
