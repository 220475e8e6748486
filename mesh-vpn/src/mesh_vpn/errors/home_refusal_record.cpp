/*
 * Builds the host's refusal records. The access-code and reconnect builders both go through
 * home_refusal_with_text, which leaves the session and generation empty; only the reconnect
 * builder then fills them in.
 */
#include "mesh_vpn/errors/home_refusal_record.hpp"

namespace korvane::mesh_vpn::errors {

HomeRefusalRecord home_refusal_with_text(const HomeIdBytes& attempt_id, HomeRefusalKind kind, std::uint8_t detail,
                                         std::string_view message) {
    HomeRefusalRecord record;
    record.message = std::string(message);
    record.attempt_id = attempt_id;
    // The detail is always passed as present, so for AccessDenied a 0 means DeviceNotAllowed, not
    // a missing reason. For kinds without a detail, from_bytes discards it.
    record.refusal = HomeAdmissionRefusal::from_bytes(static_cast<std::uint8_t>(kind), detail);
    return record;
}

HomeRefusalRecord home_refusal_message(const HomeIdBytes& attempt_id, std::uint8_t code) {
    switch (code) {
        case kAccessHomeInternetRefused:
            return home_refusal_with_text(attempt_id, HomeRefusalKind::HomeInternetRefused,
                                          static_cast<std::uint8_t>(HomeInternetDenial::HostLanOnly),
                                          home_refusal_text::lan_only);
        case kAccessPending:
            return home_refusal_with_text(attempt_id, HomeRefusalKind::AccessDenied,
                                          static_cast<std::uint8_t>(HomeAccessDenial::PolicyPending),
                                          home_refusal_text::approval_pending);
        // Access codes and detail values are separate numberings: code 4 lands here and gets
        // detail 0, whereas detail 4 would mean HostNotLinked. Since 255 lands here too, call this
        // only once access has been refused.
        default:
            return home_refusal_with_text(attempt_id, HomeRefusalKind::AccessDenied,
                                          static_cast<std::uint8_t>(HomeAccessDenial::DeviceNotAllowed),
                                          home_refusal_text::device_not_allowed);
    }
}

HomeRefusalRecord home_reconnect_refusal(const HomeIdBytes& attempt_id, const HomeIdBytes& current_session_id,
                                         std::uint64_t policy_generation) {
    // The 0 is only a filler, as ReconnectRequired keeps no detail.
    auto record =
        home_refusal_with_text(attempt_id, HomeRefusalKind::ReconnectRequired, 0, home_refusal_text::reconnect);
    record.current_session_id = current_session_id;
    record.policy_generation = policy_generation;
    return record;
}

}  // namespace korvane::mesh_vpn::errors
