#include "relay/circuit/call_signal.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>

namespace korvane::relay::circuit {

void encode_call_signal(const CallSignal& signal, std::string& out) {
    const nlohmann::json form = std::visit(
        [](const auto& variant) {
            using Variant = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<Variant, api::packet::Request>) {
                return nlohmann::json{{"Request", {{"video", variant.video}}}};
            } else if constexpr (std::is_same_v<Variant, api::packet::Accept>) {
                return nlohmann::json("Accept");
            } else if constexpr (std::is_same_v<Variant, api::packet::Reject>) {
                return nlohmann::json("Reject");
            } else {
                static_assert(std::is_same_v<Variant, api::packet::End>);
                return nlohmann::json("End");
            }
        },
        signal);
    out += form.dump();
}

}  // namespace korvane::relay::circuit
