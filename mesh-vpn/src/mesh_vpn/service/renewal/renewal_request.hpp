// The admission renewal request a Home client sends its host, with what it
// was built from: the sharing record (compared by identity) and the
// sharing visibility. `start_admission_renewal` builds the first one; the
// renewal task rebuilds it after every answer and refreshes it before a
// renewal that is not a repeat, which rebuilds only when the record or the
// visibility changed. The bytes themselves are never logged.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/introduction_links.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/sync/rw_lock.hpp"
#include "relay/session/peer_session_error.hpp"

namespace korvane::mesh_vpn::service::renewal {

using errors::ServiceError;
using platform::runtime::Instant;
using RequestBytes = std::vector<std::uint8_t>;
using SharingRecordCell = platform::sync::RwLock<std::shared_ptr<const home_runtime::SharingRecord>>;

// The attached Home session the renewal belongs to: its current
// authorization and the encoder of a new renewal request.
class RenewalHome {
public:
    virtual ~RenewalHome() = default;
    virtual mesh_vpn::admission::home_authorization::HomeAuthorization authorization() const = 0;
    // A new encoded renewal request for the sharing record (none without a
    // sharing source) and the visibility.
    virtual std::expected<RequestBytes, ServiceError> begin_home_renewal(
        const std::shared_ptr<const home_runtime::SharingRecord>& sharing, bool visible) = 0;
};

// Where the client's sharing state comes from: the visibility watch and
// the cell with the current sharing record.
struct RenewalSharingSource {
    platform::runtime::watch::Receiver<bool> visibility;
    std::shared_ptr<SharingRecordCell> record;
};

struct RenewalRequest {
    RequestBytes request;
    std::shared_ptr<const home_runtime::SharingRecord> built_for;
    bool built_visible = false;
    std::shared_ptr<RenewalHome> home;
    std::optional<RenewalSharingSource> sharing;
};

// The relay-network reading the renew-by instant needs.
class PeerSessionClock {
public:
    virtual ~PeerSessionClock() = default;
    virtual std::string_view relay_identity() const = 0;
    // The expiry of the usable peer session between `key` and `peer`.
    virtual std::expected<std::optional<Instant>, relay::session::PeerSessionError> peer_session_expiry(
        std::string_view key, std::string_view peer) const = 0;
};

// A new request state with the first request built; the build's error
// otherwise.
std::expected<RenewalRequest, ServiceError> start_admission_renewal(std::shared_ptr<RenewalHome> home,
                                                                    std::optional<RenewalSharingSource> sharing);
// Rebuilds unconditionally; on failure the state stays as it was.
std::expected<void, ServiceError> rebuild_renewal_request(RenewalRequest& state);
// Rebuilds only when the sharing record or the visibility changed.
std::expected<void, ServiceError> refresh_renewal_request(RenewalRequest& state);

// The expiry of the current Home authorization: HomeReadmissionRequired
// when it is no longer current, State "Home authorization state is
// unavailable" when its lock is poisoned.
std::expected<Instant, ServiceError> renewal_authorization_snapshot(const RenewalRequest& state);
// The earlier of the authorization's session deadline and the live peer
// session's expiry with the host (the first alone without such a session).
std::expected<Instant, ServiceError> renew_by_instant(const RenewalRequest& state, const PeerSessionClock& mesh,
                                                      std::string_view host);

}  // namespace korvane::mesh_vpn::service::renewal
