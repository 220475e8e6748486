#include "relay/circuit/path_label.hpp"

#include "platform/text/utf8.hpp"

namespace korvane::relay::circuit {
namespace {

template <class Element, class Identity>
std::string label(std::span<const Element> path, Identity identity) {
    std::string out;
    for (const Element& element : path) {
        if (&element != path.data()) out += "->";
        out += platform::text::utf8_prefix(identity(element), kPathLabelIdentityBytes);
    }
    return out;
}

}  // namespace

std::string format_circuit_path(std::span<const std::string> identities) {
    return label(identities, [](const std::string& identity) -> std::string_view { return identity; });
}

std::string format_circuit_path(std::span<const dht::NodeRecord> path) {
    return label(path, [](const dht::NodeRecord& node) -> std::string_view { return node.identity; });
}

}  // namespace korvane::relay::circuit
