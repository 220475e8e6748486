// The Home host's side of pairing: one shared `PairingHost` per Home host
// that answers the pairing frames a device sends (begin, approve, reject,
// cancel), hands a device both sides approved to the Home runtime's
// enrollment through a one-place queue, ends an invitation at its deadline
// and pushes the host's pairing status to the device whenever it changes.
//
// An invitation exists only when the host's user opens one
// (`open_pairing_invitation`, from the window's "Add device" or the test
// host) and serves one device: a second device presenting the same code is
// answered expired. The host never approves on its own behalf; the device's
// user compares the code and approves. The pairing code and the secret are
// never logged.
//
// Frames, enrollment hooks and the pusher meet only under the state lock,
// which is never held across a wait; the commit queue slot has its own lock,
// taken only while the state lock is held; activity lines and change
// notifications happen after the state lock is released. Time comes from
// the host's clock, so every deadline is tested on a manual clock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/events/prepared_peer_session.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/pairing/activity_log/pairing_activity_log.hpp"
#include "mesh_vpn/pairing/pairing_frame.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::pairing::host {

using errors::ServiceError;
using platform::runtime::Clock;
using platform::runtime::Duration;
using platform::runtime::Instant;
// The authenticated secure session a frame arrived on (validity instant and
// session identifiers), as the relay client hands it over.
using PairingSessionRecord = corvat::events::PreparedPeerSession;

inline constexpr std::string_view kPairingHostLogTarget = "mesh_vpn::pairing::host";
// A device refuses a challenge that leaves it more than five minutes, so an
// invitation never lasts longer.
inline constexpr Duration kPairingInvitationLifetime = std::chrono::minutes(5);

// Refusal texts.
inline constexpr std::string_view kNotPairingRequestText = "message is not a pairing request";
inline constexpr std::string_view kInvitationInvalidText = "pairing invitation is invalid";
inline constexpr std::string_view kComparisonUnavailableText = "pairing comparison unavailable";
inline constexpr std::string_view kTranscriptChangedText = "pairing transcript changed";
inline constexpr std::string_view kCommitUnavailableText = "pairing commit unavailable";
inline constexpr std::string_view kCommitBusyText = "pairing commit busy";
inline constexpr std::string_view kEndpointUnavailableText = "pairing endpoint unavailable";
inline constexpr std::string_view kTransportStoppedText = "pairing transport stopped";
inline constexpr std::string_view kPairingExpiredText = "pairing expired";
inline constexpr std::string_view kComparisonMissingText = "pairing comparison missing";
inline constexpr std::string_view kApprovalsIncompleteText = "pairing approvals are incomplete";

// A device's secure session as the relay side resolved it. It refers to
// the relay's session only weakly, so holding it keeps nothing of the relay
// alive; once the relay side lets the session go, nothing more is pushed
// over it.
class PairingSession {
public:
    virtual ~PairingSession() = default;
    // False once the session's transport has stopped.
    virtual bool transport_running() const = 0;
};

// What the pairing host needs of the relay side: the live-endpoint checks,
// dropping the host's peer session with a device and the send over one
// session. The service provides it over its mesh engine; tests script it.
class PairingSessionLink {
public:
    virtual ~PairingSessionLink() = default;
    // The live authenticated session with `peer` that `record` names, or
    // the live-endpoint error.
    virtual std::expected<std::shared_ptr<PairingSession>, ServiceError> find_live_home_session(
        std::string_view peer, const PairingSessionRecord& record) = 0;
    virtual std::expected<void, ServiceError> check_live_home_session(std::string_view peer,
                                                                      const PairingSessionRecord& record) = 0;
    // Drops the relay peer session between the service's identity and
    // `peer`, so the device sets up a fresh one for the comparison.
    virtual std::expected<void, ServiceError> invalidate_host_peer_session(std::string_view peer) = 0;
    // Sends an encoded frame over `session`; the caller races it with its
    // stop token and may abandon it at any wait.
    virtual platform::runtime::Task<std::expected<void, ServiceError>> send_mesh_message_to_session(
        std::shared_ptr<PairingSession> session, Bytes message) = 0;
};

struct HostPairing {
    std::string client_identity;
    std::string client_name;
    std::string code;  // 8 digits
    PairingId pair_id{};
    PairingKey client_nonce{};
    PairingKey host_nonce{};
    PairingKey digest{};
    bool client_approved = false;
};

struct PairingResponder {
    std::string identity;
    PairingSessionRecord session;
    std::shared_ptr<PairingSession> live;
    PairingId pair_id{};
};

struct HostPairingState {
    std::optional<std::string> home_display_name;
    // `remaining_millis` unused (0); the deadline below holds the time.
    std::optional<PairingInvitation> invitation;
    std::optional<HostPairing> pairing;
    Instant deadline{};
    bool enrolling = false;
    bool queued = false;
    std::optional<PairingResponder> responder;
    PairingStatus last_status{PairingStatus::Idle{}};
    std::uint64_t change_counter = 0;
};

class PairingHost;

// The held state lock with the state and the host's current time.
struct LockedPairingState {
    std::unique_lock<std::mutex> lock;
    HostPairingState& state;
};

class PairingHost {
public:
    explicit PairingHost(std::shared_ptr<Clock> clock);

    activity_log::PairingActivityLog& activity() { return activity_; }
    // Woken (every waiter) after each state change, once the lock is released.
    platform::runtime::Notify& changes() { return changes_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

private:
    friend LockedPairingState lock_pairing_state(PairingHost& host);
    friend void install_pairing_commit_queue(PairingHost& host,
                                             std::optional<platform::runtime::mpsc::Sender<PairingId>> sender);
    friend std::expected<void, ServiceError> queue_pairing_commit(PairingHost& host, HostPairingState& state);

    std::shared_ptr<Clock> clock_;
    activity_log::PairingActivityLog activity_;
    platform::runtime::Notify changes_;
    std::mutex state_mutex_;
    HostPairingState state_;
    std::mutex queue_mutex_;
    std::optional<platform::runtime::mpsc::Sender<PairingId>> commit_queue_;
};

// Writes one activity line of `sender` under the host's budget; the
// service's receive paths and pairing task write theirs through it.
inline void log_pairing_activity(PairingHost& host, std::string_view sender,
                                 const activity_log::PairingActivityLine& line) {
    host.activity().write(sender, line);
}

// No invitation, no pairing, no responder, status idle, counter 0, no queue.
std::shared_ptr<PairingHost> new_pairing_host(std::shared_ptr<Clock> clock = platform::runtime::system_clock());

LockedPairingState lock_pairing_state(PairingHost& host);

// Milliseconds from `now` to `deadline`: 0 once passed, saturating.
std::uint64_t millis_until(Instant deadline, Instant now);
std::uint64_t millis_until(const Clock& clock, Instant deadline);

struct PairingStatusSnapshot {
    PairingStatus status;
    std::uint64_t change_counter = 0;
};

// No invitation: the last status; an invitation without a pairing:
// inviting; otherwise comparing (host approved, the client as stored).
PairingStatusSnapshot pairing_status_snapshot(const HostPairingState& state, Instant now);

// The deadline while an invitation exists and is not enrolling.
std::optional<Instant> next_pairing_deadline(PairingHost& host);

// Replaces the enrollment queue's sender (none removes it).
void install_pairing_commit_queue(PairingHost& host, std::optional<platform::runtime::mpsc::Sender<PairingId>> sender);

// One received pairing frame from `sender` (its authenticated identity) on
// the session `record` names: the encoded answer, or the refusal. Writes
// one activity line, answered or refused.
std::expected<Bytes, ServiceError> handle_pairing_frame(PairingHost& host, PairingSessionLink& link,
                                                        std::string_view sender, const PairingSessionRecord& record,
                                                        ByteView frame);

struct PairingEnrollmentRecord {
    std::string client_identity;
    std::string client_name;
    Instant deadline{};
};

// The enrollment takes the pairing `pair_id` once both sides approved and
// the device's session is still live; from then on no expiry, decision or
// cancel applies.
std::expected<PairingEnrollmentRecord, ServiceError> finish_pairing_enrollment(PairingHost& host,
                                                                               PairingSessionLink& link,
                                                                               const PairingId& pair_id);

// The enrollment's result: success, or a failure code 0 to 6.
struct PairingOutcome {
    std::optional<std::uint8_t> failure;
    static PairingOutcome success() { return {}; }
    static PairingOutcome failed(std::uint8_t code) { return {code}; }
    // The enrollment's code: 0xFF is success, 0..6 a failure, anything
    // else none.
    static std::optional<PairingOutcome> from_enrollment_code(std::uint8_t code);
};

// Applies only to the current pairing `pair_id` (for success, only while it
// is enrolling): paired or failed, invitation and pairing cleared.
bool report_pairing_outcome(PairingHost& host, const PairingId& pair_id, PairingOutcome outcome);

// Opens a fresh invitation for `lifetime` (fresh random identifier and
// secret); an earlier invitation and any pairing under it end as expired,
// its device no longer answered. Returns the pairing code text for the
// host's user to hand over; it is never logged.
std::expected<std::string, ServiceError> open_pairing_invitation(PairingHost& host, std::string_view host_identity,
                                                                 Duration lifetime = kPairingInvitationLifetime);

// The status pusher: one task per host until `stop` fires. Sends the
// current status to the responder after every change and at the deadline.
platform::runtime::Task<void> run_pairing_status_pusher(std::shared_ptr<PairingHost> host,
                                                        std::shared_ptr<PairingSessionLink> link,
                                                        platform::runtime::CancellationToken stop);

}  // namespace korvane::mesh_vpn::pairing::host
