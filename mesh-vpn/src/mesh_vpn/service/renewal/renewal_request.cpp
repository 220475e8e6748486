/*
 * Keeps one encoded renewal request together with the sharing state it was built from. Starting
 * and rebuilding go through read_sharing and then build; refreshing compares a new reading with
 * the stored one first and builds only on a difference. The state is an unlocked value that these
 * functions change in place. The two deadline functions ask the Home session anew on each call and
 * store nothing.
 */
#include "mesh_vpn/service/renewal/renewal_request.hpp"

#include "mesh_vpn/service/admission/mesh_admission_services.hpp"

#include <openssl/crypto.h>

namespace korvane::mesh_vpn::service::renewal {

namespace {

namespace auth = mesh_vpn::admission::home_authorization;

struct SharingReading {
    std::shared_ptr<const home_runtime::SharingRecord> record;
    bool visible = false;
};

// Without a sharing source this yields no record and false, the same values a new state starts
// with. Visibility and record are read one after the other, not as a single step.
SharingReading read_sharing(RenewalRequest& state) {
    if (!state.sharing) return {};
    SharingReading reading;
    reading.visible = state.sharing->visibility.borrow_and_update();
    if (state.sharing->record) reading.record = *state.sharing->record->read();
    return reading;
}

// Nothing in the state changes until the new request exists, so after an error the old bytes and
// the reading they belong to still match.
std::expected<void, ServiceError> build(RenewalRequest& state, SharingReading reading) {
    auto built = state.home->begin_home_renewal(reading.record, reading.visible);
    if (!built) return std::unexpected(std::move(built.error()));
    // A password client's request carries its access password.
    OPENSSL_cleanse(state.request.data(), state.request.size());
    // The old buffer has to be wiped before this assignment, which gives up its memory.
    state.request = std::move(*built);
    // Holding the shared_ptr keeps the old record alive, so its address cannot be reused by a new
    // record and pass for the same one in refresh_renewal_request.
    state.built_for = std::move(reading.record);
    state.built_visible = reading.visible;
    return {};
}

}  // namespace

std::expected<RenewalRequest, ServiceError> start_admission_renewal(std::shared_ptr<RenewalHome> home,
                                                                    std::optional<RenewalSharingSource> sharing) {
    RenewalRequest state{.request = {},
                         .built_for = nullptr,
                         .built_visible = false,
                         .home = std::move(home),
                         .sharing = std::move(sharing)};
    // Must be a rebuild: with no sharing source a refresh would find the initial values unchanged
    // and leave the request empty.
    if (auto built = rebuild_renewal_request(state); !built) return std::unexpected(std::move(built.error()));
    return state;
}

std::expected<void, ServiceError> rebuild_renewal_request(RenewalRequest& state) {
    return build(state, read_sharing(state));
}

std::expected<void, ServiceError> refresh_renewal_request(RenewalRequest& state) {
    SharingReading reading = read_sharing(state);
    // Compares pointers, not contents: a new record with equal contents still causes a rebuild.
    if (reading.record == state.built_for && reading.visible == state.built_visible) return {};
    return build(state, std::move(reading));
}

std::expected<Instant, ServiceError> renewal_authorization_snapshot(const RenewalRequest& state) {
    return auth::home_authorization_deadline(state.home->authorization());
}

std::expected<Instant, ServiceError> renew_by_instant(const RenewalRequest& state, const PeerSessionClock& mesh,
                                                      std::string_view host) {
    auto session_deadline = auth::home_authorization_session_expiry(state.home->authorization());
    if (!session_deadline) return std::unexpected(std::move(session_deadline.error()));
    auto expiry = mesh.peer_session_expiry(mesh.relay_identity(), host);
    if (!expiry) return std::unexpected(admission::peer_session_service_error(expiry.error()));
    // No peer session is not an error, unlike a failed lookup above. With a session deadline at 60
    // s, an expiry at 45 s gives 45 s, and no expiry gives 60 s.
    if (!*expiry) return *session_deadline;
    return auth::earlier(*session_deadline, **expiry);
}

}  // namespace korvane::mesh_vpn::service::renewal
