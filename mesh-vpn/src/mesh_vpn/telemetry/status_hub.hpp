// The status hub: the one shared record through which the VPN service, the
// relay client side, Home admission, the Home directory and host reporting
// publish their state, and from which the window reads one `StatusSnapshot`
// per frame. The window creates one with its service runtime, the headless
// service one per run; the readmission loop, the pairing client and the
// Home probe make private ones for the relay clients they start. It is
// shared by reference count.
//
// The hub is a set of independent sections, each behind its own
// reader-writer lock; the counters, flags and the notification stamp are
// atomics outside any lock. A section whose writer left by an exception is
// marked poisoned and is read and written as before. Writers take one lock
// at a time; `read_status_snapshot` holds the host report, status, identity
// and Home session read locks together, in that order, and takes the Home
// DNS read lock inside them.
//
// Every writer that changed something ends with the change notification,
// which runs the registered observer (the window's repaint request) with no
// hub lock held; an exception the observer throws reaches the writer's
// caller and leaves every section as it was. The counter operations, which
// are on the packet path, take no lock and notify at most once per 250 ms,
// and not at all during the first 250 ms of the hub's life.
//
// The hub also carries the network shutdown's view of it
// (`corvat::network::shutdown::StatusHub`): the traffic counters and the
// connected-relay count.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/network/shutdown/network_shutdown.hpp"
#include "mesh_vpn/admission/home_authorization_view.hpp"
#include "mesh_vpn/errors/home_refusal.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/dns_observation.hpp"
#include "mesh_vpn/telemetry/relay_observations.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/sync/rw_lock.hpp"

namespace korvane::mesh_vpn::telemetry {

inline constexpr std::string_view kTelemetryLogTarget = "mesh_vpn::telemetry";

// The throttled notifications come at least this far apart.
inline constexpr std::uint64_t kThrottledNotifyMicros = 250'000;

// The phase byte as its writers use it; the hub stores any byte.
enum class ConnectionPhase : std::uint8_t {
    Stopped = 0,
    Working = 1,
    Connected = 2,
    Stopping = 3,
    Failed = 4,
};

inline constexpr std::string_view kInitialStatusText = "Ready";

using HostId = std::array<std::uint8_t, 16>;

// The host policy answer host reporting last accepted. Its fields are host
// reporting's; the hub compares and copies it whole.
struct HostPolicyRecord {
    std::uint8_t state = 0;
    friend bool operator==(const HostPolicyRecord&, const HostPolicyRecord&) = default;
};

// A Home DNS observation as the snapshot shows it.
struct DnsObservationView {
    std::uint64_t sequence = 0;
    std::uint64_t query_ordinal = 0;
    home_runtime::HomeDnsOutcome outcome;
    // The reported age plus the time since the hub stored it; none when
    // that does not fit.
    std::optional<home_runtime::HomeDnsObservationAge> age;
    // Of the authorization it was accepted under.
    std::uint64_t policy_generation = 0;
    std::array<std::uint8_t, 16> home_session_id{};
    friend bool operator==(const DnsObservationView&, const DnsObservationView&) = default;
};

// A plain copy of the hub, owned by the reader. The Home admission state,
// the relay observations and the runtime flag are not part of it.
struct StatusSnapshot {
    std::uint8_t phase = 0;
    std::string status_text;
    std::optional<errors::HomeAdmissionRefusal> refusal;
    std::uint64_t status_generation = 0;
    std::string identity_text;
    std::string home_session_text;
    std::uint64_t connected_relays = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_dropped = 0;
    std::uint64_t frames_refused = 0;
    std::uint64_t introductions_refused = 0;
    bool home_routes_suspended = false;
    std::optional<HostPolicyRecord> host_policy;
    std::uint64_t host_policy_revision = 0;
    std::optional<HostId> unrecognised_host_id;
    std::optional<DnsObservationView> dns_observation;
};

class StatusHub;

// ---- Life and notification --------------------------------------------------

// A hub with phase 0, "Ready", no refusal, empty texts and tables, zero
// counters and no observer. `clock` gives the hub's instants: its creation,
// the throttle and the DNS observations' ages.
std::shared_ptr<StatusHub> new_status_hub(
    std::shared_ptr<const platform::runtime::Clock> clock = platform::runtime::system_clock());

// Replaces the observer (the old one is released), switches notifications
// on and notifies.
void set_status_observer(StatusHub& hub, std::function<void()> observer);
// Runs the observer, if one is registered, outside every hub lock.
void notify_status_observers(const StatusHub& hub);
// The counters' notification on its own: notifies only when an observer
// was ever registered and the last throttled notification is at least
// 250 ms old (and the hub too), for writers with nothing to count.
void notify_status_observers_throttled(StatusHub& hub);

// Back to a fresh connection's state, as the window does before it starts
// one: no Home DNS authorization or observation, an empty relay observation
// table of capacity 0, no Home admission state, the relay-access verdict
// false (its receivers are woken), no host policy (a stored one counts as a
// change of the revision), empty identity and Home session texts, every
// counter 0 and the routes-suspended flag false; then one notification. The
// status (phase, text, refusal, generation), the unrecognised host
// identifier, the runtime flag, the observer and the throttle stamp stay.
void reset_status_hub(StatusHub& hub);

// ---- Status and texts -------------------------------------------------------

// Stores phase, text and refusal and advances the status generation, unless
// all three equal the stored ones (refusals are equal when both are none,
// or of one kind with equal details). Notifies on a change.
void set_connection_status(StatusHub& hub, std::uint8_t phase, std::string_view text,
                           std::optional<errors::HomeAdmissionRefusal> refusal = std::nullopt);
inline void set_connection_status(StatusHub& hub, ConnectionPhase phase, std::string_view text,
                                  std::optional<errors::HomeAdmissionRefusal> refusal = std::nullopt) {
    set_connection_status(hub, static_cast<std::uint8_t>(phase), text, refusal);
}
// Phase 4 with the error's user-facing text and, for a Home refusal, its
// refusal.
void set_failure_status(StatusHub& hub, const errors::ServiceError& error);

// Each replaces its text when the bytes differ, and then notifies.
void set_device_identity_text(StatusHub& hub, std::string_view text);
void set_home_session_text(StatusHub& hub, std::string_view text);

// The Home admission state byte of the client's admission exchange (255 =
// none); notifies when it differs from the stored one.
void set_home_admission_state(StatusHub& hub, std::uint8_t state);
std::optional<std::uint8_t> home_admission_state(const StatusHub& hub);

// The host's Home internet availability as that byte: 1 available, 2 plus
// the reason refused, 255 none; and read back (an unknown byte reads as
// none).
void set_home_internet_availability(StatusHub& hub,
                                    const std::optional<errors::HomeInternetAvailability>& availability);
std::optional<errors::HomeInternetAvailability> home_internet_availability(const StatusHub& hub);

// ---- Flags and counters -----------------------------------------------------

// Each notifies when the value changed.
void set_home_routes_suspended(StatusHub& hub, bool suspended);
void set_connected_relay_count(StatusHub& hub, std::uint64_t relays);

// Packet-path counters: no lock, throttled notification.
void add_sent_traffic(StatusHub& hub, std::uint64_t packets, std::uint64_t bytes);
void add_received_traffic(StatusHub& hub, std::uint64_t packets, std::uint64_t bytes);
void count_dropped_packet(StatusHub& hub);
// A frame the Home host refused (such as a file-transfer frame addressed to
// the host itself).
void count_refused_frame(StatusHub& hub);
// An introduction request the Home directory refused (malformed, or without
// a current lease).
void count_refused_introduction(StatusHub& hub);

// ---- Home DNS ---------------------------------------------------------------

// Binds the authorization under which DNS observations are accepted, after
// checking it (its error is returned); binding another one clears the
// stored observation and notifies, binding the bound one again changes
// nothing.
std::expected<void, errors::ServiceError> install_home_client_authorization(
    StatusHub& hub, admission::HomeAuthorizationHandle authorization);

// Stores the observation when the authorization is current and the bound
// one, the observation passes its consistency check, the authorization's
// admission does not exclude DNS observations and the observation is newer
// (larger sequence) than the stored one; true when stored (and notified),
// false when not. Fails with the authorization's error, with the security
// error "Home DNS telemetry authorization changed" when it is not the bound
// one, or with the observation's inconsistency.
std::expected<bool, errors::ServiceError> set_home_dns_observation(
    StatusHub& hub, const admission::HomeAuthorizationView& authorization,
    const std::optional<home_runtime::HomeDnsObservation>& observation);

inline constexpr std::string_view kDnsAuthorizationChangedText = "Home DNS telemetry authorization changed";

// ---- Host report ------------------------------------------------------------

// Each replaces its value when it differs, advances the host policy
// revision and notifies.
void set_host_report_record(StatusHub& hub, const std::optional<HostPolicyRecord>& record);
void set_unrecognised_host_id(StatusHub& hub, const std::optional<HostId>& host_id);
// The host identifier the account service last did not recognise, read
// under the host report's read lock alone.
std::optional<HostId> unrecognised_host_id(const StatusHub& hub);

// ---- Runtime flag -----------------------------------------------------------

// The host's file-sharing setting: false until set. Setting another value
// publishes it on the change watch and notifies.
bool status_hub_runtime_flag(const StatusHub& hub);
void set_status_hub_runtime_flag(StatusHub& hub, bool file_sharing);
// A receiver of the setting that has seen the current value.
platform::runtime::watch::Receiver<bool> subscribe_status_hub_runtime_flag(const StatusHub& hub);

// ---- Relay observations and relay access ------------------------------------

// Sets the most relays observed at once (the mesh start passes the number
// of its start-up relays); no notification.
void set_relay_observation_capacity(StatusHub& hub, std::uint64_t capacity);
// Starts observing a relay whose connection came up; false (logged at
// error) when the table is full. Notifies.
bool open_relay_observation(StatusHub& hub, std::string_view relay);
// Stops observing a relay whose connection went. Notifies.
void close_relay_observation(StatusHub& hub, std::string_view relay);
// Records an observed relay's assignment and updates the verdict: a
// revocation sets it, a restoration clears it, any other assignment leaves
// it; every store wakes the verdict's receivers. An assignment from a relay
// that is not observed is dropped with a warning, without notification.
void record_relay_access_change(StatusHub& hub, std::string_view relay, const RelayAssignment& assignment);

// A receiver of the verdict (true: the relays deny this identity), at its
// current version.
platform::runtime::watch::Receiver<bool> subscribe_relay_access(const StatusHub& hub);
bool relay_access_revoked_now(const StatusHub& hub);
bool relay_access_revoked_now(const platform::runtime::watch::Receiver<bool>& receiver);

// A copy of the relay observation table.
RelayObservationTable read_relay_observations(const StatusHub& hub);

// ---- Reading ----------------------------------------------------------------

StatusSnapshot read_status_snapshot(const StatusHub& hub);

// ---- The record -------------------------------------------------------------

class StatusHub final : public corvat::network::shutdown::StatusHub {
public:
    explicit StatusHub(std::shared_ptr<const platform::runtime::Clock> clock);
    StatusHub(const StatusHub&) = delete;
    StatusHub& operator=(const StatusHub&) = delete;

    // Whether a writer of a section ever left by an exception (for
    // diagnostics; the sections stay usable).
    bool any_section_poisoned() const;

private:
    // The network shutdown's view: the traffic counters, and the
    // connected-relay count it sets to 0.
    corvat::network::shutdown::StatusSnapshot read_status_snapshot() const override;
    void set_status_counter(std::uint64_t value) override;

    void throttled_notify();
    std::uint64_t micros_since_created() const;

    struct StatusSection {
        std::uint8_t phase = 0;
        std::string text{kInitialStatusText};
        std::optional<errors::HomeAdmissionRefusal> refusal;
        std::uint64_t generation = 0;
    };
    struct StoredDnsObservation {
        std::uint64_t sequence = 0;
        std::uint64_t query_ordinal = 0;
        home_runtime::HomeDnsOutcome outcome;
        home_runtime::HomeDnsObservationAge age;
        platform::runtime::Instant recorded_at;
    };
    struct DnsSection {
        admission::HomeAuthorizationHandle authorization;
        std::optional<StoredDnsObservation> observation;
    };
    struct HostReportSection {
        std::optional<HostPolicyRecord> policy;
        std::uint64_t revision = 0;
        std::optional<HostId> unrecognised_host_id;
    };
    struct RuntimeSection {
        std::optional<bool> file_sharing;
    };
    using Observer = std::shared_ptr<const std::function<void()>>;

    // Read-mostly: what every counter update reads.
    std::shared_ptr<const platform::runtime::Clock> clock_;
    platform::runtime::Instant created_;
    std::atomic<bool> observers_enabled_{false};
    std::atomic<std::uint64_t> last_throttled_notify_{0};
    std::atomic<std::uint64_t> connected_relays_{0};
    std::atomic<bool> home_routes_suspended_{false};

    // Written on the packet path, each pair on a line of its own.
    alignas(64) std::atomic<std::uint64_t> packets_sent_{0};
    std::atomic<std::uint64_t> bytes_sent_{0};
    alignas(64) std::atomic<std::uint64_t> packets_received_{0};
    std::atomic<std::uint64_t> bytes_received_{0};
    alignas(64) std::atomic<std::uint64_t> packets_dropped_{0};
    std::atomic<std::uint64_t> frames_refused_{0};
    std::atomic<std::uint64_t> introductions_refused_{0};

    alignas(64) platform::sync::RwLock<Observer> observer_;
    platform::sync::RwLock<std::optional<std::uint8_t>> admission_;
    platform::sync::RwLock<DnsSection> dns_;
    platform::sync::RwLock<StatusSection> status_;
    platform::sync::RwLock<std::string> identity_;
    platform::sync::RwLock<std::string> home_session_;
    platform::sync::RwLock<RelayObservationTable> relay_observations_;
    platform::sync::RwLock<HostReportSection> host_report_;
    platform::sync::RwLock<RuntimeSection> runtime_;
    platform::runtime::watch::Sender<bool> relay_access_revoked_;
    platform::runtime::watch::Sender<bool> file_sharing_changes_;

    friend void set_status_observer(StatusHub&, std::function<void()>);
    friend void notify_status_observers(const StatusHub&);
    friend void notify_status_observers_throttled(StatusHub&);
    friend void reset_status_hub(StatusHub&);
    friend void set_connection_status(StatusHub&, std::uint8_t, std::string_view,
                                      std::optional<errors::HomeAdmissionRefusal>);
    friend void set_device_identity_text(StatusHub&, std::string_view);
    friend void set_home_session_text(StatusHub&, std::string_view);
    friend void set_home_admission_state(StatusHub&, std::uint8_t);
    friend std::optional<std::uint8_t> home_admission_state(const StatusHub&);
    friend void set_home_routes_suspended(StatusHub&, bool);
    friend void set_connected_relay_count(StatusHub&, std::uint64_t);
    friend void add_sent_traffic(StatusHub&, std::uint64_t, std::uint64_t);
    friend void add_received_traffic(StatusHub&, std::uint64_t, std::uint64_t);
    friend void count_dropped_packet(StatusHub&);
    friend void count_refused_frame(StatusHub&);
    friend void count_refused_introduction(StatusHub&);
    friend std::expected<void, errors::ServiceError> install_home_client_authorization(
        StatusHub&, admission::HomeAuthorizationHandle);
    friend std::expected<bool, errors::ServiceError> set_home_dns_observation(
        StatusHub&, const admission::HomeAuthorizationView&, const std::optional<home_runtime::HomeDnsObservation>&);
    friend void set_host_report_record(StatusHub&, const std::optional<HostPolicyRecord>&);
    friend void set_unrecognised_host_id(StatusHub&, const std::optional<HostId>&);
    friend std::optional<HostId> unrecognised_host_id(const StatusHub&);
    friend bool status_hub_runtime_flag(const StatusHub&);
    friend void set_status_hub_runtime_flag(StatusHub&, bool);
    friend platform::runtime::watch::Receiver<bool> subscribe_status_hub_runtime_flag(const StatusHub&);
    friend void set_relay_observation_capacity(StatusHub&, std::uint64_t);
    friend bool open_relay_observation(StatusHub&, std::string_view);
    friend void close_relay_observation(StatusHub&, std::string_view);
    friend void record_relay_access_change(StatusHub&, std::string_view, const RelayAssignment&);
    friend platform::runtime::watch::Receiver<bool> subscribe_relay_access(const StatusHub&);
    friend bool relay_access_revoked_now(const StatusHub&);
    friend RelayObservationTable read_relay_observations(const StatusHub&);
    friend telemetry::StatusSnapshot read_status_snapshot(const StatusHub&);
};

}  // namespace korvane::mesh_vpn::telemetry
