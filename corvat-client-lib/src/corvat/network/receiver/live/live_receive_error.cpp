/*
 * Turns refusals and staging errors into the text that log lines and streams show. A
 * LiveReceiveError wraps one of several error types, and its text is whatever the wrapped type's
 * own to_string gives. The stream operators go through the same functions, so printed and logged
 * text agree.
 */
#include "corvat/network/receiver/live/live_receive_error.hpp"

namespace korvane::corvat::network::receiver::live {

std::string_view to_string(LiveRefusal refusal) {
    // The views point at string literals, so a caller may keep them as long as it likes. With no
    // default case, a compiler can warn about an enumerator left out; the text after the switch
    // covers a value outside the enumeration.
    switch (refusal) {
        case LiveRefusal::Shutdown: return "live receive shutdown";
        case LiveRefusal::ConnectionClosed: return "live receive connection closed";
        case LiveRefusal::IdentityChanged: return "live receive identity changed";
        case LiveRefusal::LaneRetired: return "live receive lane retired";
        case LiveRefusal::EndpointRetired: return "live receive endpoint retired";
        case LiveRefusal::IdentityChangedDuringAdmission: return "live receive identity changed during rate admission";
        case LiveRefusal::UnsupportedPayload: return "unsupported live payload";
        case LiveRefusal::InvalidPayload: return "invalid live payload";
        case LiveRefusal::DeadlineExpired: return "live receive deadline expired";
        case LiveRefusal::EngineStopped: return "live receive engine stopped";
        case LiveRefusal::IdentityRemoved: return "live receive identity removed";
        case LiveRefusal::SequenceExhausted: return "live receive sequence exhausted";
    }
    return "live receive refused";
}

std::string to_string(const LiveReceiveError& error) {
    return std::visit(
        [](const auto& kind) -> std::string {
            using Kind = std::decay_t<decltype(kind)>;
            // These two kinds have their text copied into a std::string, since the lambda must
            // return one type. An alternative without a to_string of its own would convert
            // implicitly back to LiveReceiveError and call this function again without end.
            if constexpr (std::is_same_v<Kind, LiveRefusal> || std::is_same_v<Kind, relay::circuit::SignedTimingError>)
                return std::string(to_string(kind));
            else
                return to_string(kind);
        },
        error.kind);
}

std::ostream& operator<<(std::ostream& out, const LiveReceiveError& error) {
    return out << to_string(error);
}

std::string_view to_string(StageLiveFrameError error) {
    return error == StageLiveFrameError::DispatcherStopped ? "live receive dispatcher stopped"
                                                           : "live frame ownership capacity invariant failed";
}

std::ostream& operator<<(std::ostream& out, StageLiveFrameError error) {
    return out << to_string(error);
}

}  // namespace korvane::corvat::network::receiver::live
