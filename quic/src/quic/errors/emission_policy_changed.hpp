// The error a write reports when the relay transport's emission policy
// changed under the reservation that was to cover it: a unit value with a
// fixed text. The relay transport raises it from its emission gate and
// carries it inside its general error value, where callers find it by type.
#pragma once

#include <ostream>
#include <string_view>

namespace korvane::quic {

struct EmissionPolicyChanged {
    // "emission policy changed before write"
    std::string_view to_string() const { return "emission policy changed before write"; }
    // "EmissionPolicyChanged"
    std::string_view debug_form() const { return "EmissionPolicyChanged"; }
    friend bool operator==(const EmissionPolicyChanged&, const EmissionPolicyChanged&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const EmissionPolicyChanged& error) {
    return os << error.to_string();
}

}  // namespace korvane::quic
