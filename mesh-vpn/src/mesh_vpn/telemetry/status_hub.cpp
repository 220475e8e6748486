#include "mesh_vpn/telemetry/status_hub.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::telemetry {

namespace runtime = platform::runtime;
namespace watch = platform::runtime::watch;

namespace {

watch::Sender<bool> watch_sender(bool initial) {
    return std::move(watch::channel(initial).first);
}

// `age` plus the time since `since`, carried into the seconds; none when
// the seconds overflow.
std::optional<home_runtime::HomeDnsObservationAge> aged(const home_runtime::HomeDnsObservationAge& age,
                                                        runtime::Duration since) {
    const auto elapsed = std::max(since, runtime::Duration::zero());
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count());
    std::uint64_t seconds = age.seconds;
    std::uint32_t nanoseconds = age.nanoseconds + nanos;
    std::uint64_t carry = 0;
    if (nanoseconds >= 1'000'000'000u) {
        nanoseconds -= 1'000'000'000u;
        carry = 1;
    }
    const auto add = static_cast<std::uint64_t>(whole.count());
    if (seconds > std::numeric_limits<std::uint64_t>::max() - add) return std::nullopt;
    seconds += add;
    if (seconds > std::numeric_limits<std::uint64_t>::max() - carry) return std::nullopt;
    seconds += carry;
    return home_runtime::HomeDnsObservationAge{.seconds = seconds, .nanoseconds = nanoseconds};
}

}  // namespace

StatusHub::StatusHub(std::shared_ptr<const runtime::Clock> clock)
    : clock_(std::move(clock)),
      created_(clock_->now()),
      relay_access_revoked_(watch_sender(false)),
      file_sharing_changes_(watch_sender(false)) {}

std::shared_ptr<StatusHub> new_status_hub(std::shared_ptr<const runtime::Clock> clock) {
    return std::make_shared<StatusHub>(std::move(clock));
}

bool StatusHub::any_section_poisoned() const {
    return observer_.poisoned() || admission_.poisoned() || dns_.poisoned() || status_.poisoned() ||
           identity_.poisoned() || home_session_.poisoned() || relay_observations_.poisoned() ||
           host_report_.poisoned() || runtime_.poisoned();
}

// ---- Notification -------------------------------------------------------------

void set_status_observer(StatusHub& hub, std::function<void()> observer) {
    auto shared = observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
    StatusHub::Observer previous;
    {
        auto guard = hub.observer_.write();
        previous = std::exchange(*guard, std::move(shared));
    }
    // The old observer is released outside the lock.
    previous.reset();
    hub.observers_enabled_.store(true);
    notify_status_observers(hub);
}

void notify_status_observers(const StatusHub& hub) {
    StatusHub::Observer observer = *hub.observer_.read();
    if (observer) (*observer)();
}

std::uint64_t StatusHub::micros_since_created() const {
    const auto elapsed = clock_->now() - created_;
    if (elapsed <= runtime::Duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void StatusHub::throttled_notify() {
    if (!observers_enabled_.load()) return;
    const std::uint64_t now = micros_since_created();
    std::uint64_t last = last_throttled_notify_.load();
    if (now <= last || now - last < kThrottledNotifyMicros) return;
    // Of the updates racing here, only the one that moves the stamp notifies.
    if (!last_throttled_notify_.compare_exchange_strong(last, now)) return;
    notify_status_observers(*this);
}

void notify_status_observers_throttled(StatusHub& hub) {
    hub.throttled_notify();
}

// ---- Status and texts ---------------------------------------------------------

void set_connection_status(StatusHub& hub, std::uint8_t phase, std::string_view text,
                           std::optional<errors::HomeAdmissionRefusal> refusal) {
    {
        auto status = hub.status_.write();
        // A refusal's detail is kept only for the kinds that carry one, so
        // equal refusals are equal values.
        if (status->phase == phase && status->text == text && status->refusal == refusal) return;
        status->phase = phase;
        status->text.assign(text);
        status->refusal = refusal;
        ++status->generation;
    }
    notify_status_observers(hub);
}

void set_failure_status(StatusHub& hub, const errors::ServiceError& error) {
    std::optional<errors::HomeAdmissionRefusal> refusal;
    if (const auto* rejected = std::get_if<errors::ServiceError::HomeRejected>(&error.kind)) refusal = rejected->reason;
    set_connection_status(hub, ConnectionPhase::Failed, errors::to_string(error), refusal);
}

namespace {

// Replaces `stored` when the bytes differ; whether it did.
bool replace_text(platform::sync::RwLock<std::string>& section, std::string_view text) {
    auto stored = section.write();
    if (*stored == text) return false;
    stored->assign(text);
    return true;
}

}  // namespace

void set_device_identity_text(StatusHub& hub, std::string_view text) {
    if (replace_text(hub.identity_, text)) notify_status_observers(hub);
}

void set_home_session_text(StatusHub& hub, std::string_view text) {
    if (replace_text(hub.home_session_, text)) notify_status_observers(hub);
}

void set_home_admission_state(StatusHub& hub, std::uint8_t state) {
    const auto value = state == 255 ? std::nullopt : std::optional<std::uint8_t>(state);
    {
        auto stored = hub.admission_.write();
        if (*stored == value) return;
        *stored = value;
    }
    notify_status_observers(hub);
}

std::optional<std::uint8_t> home_admission_state(const StatusHub& hub) {
    return *hub.admission_.read();
}

void set_home_internet_availability(StatusHub& hub,
                                    const std::optional<errors::HomeInternetAvailability>& availability) {
    std::uint8_t state = 255;
    if (availability) {
        const auto* denial = std::get_if<errors::HomeInternetDenial>(&*availability);
        state = denial ? static_cast<std::uint8_t>(2 + static_cast<std::uint8_t>(*denial)) : std::uint8_t{1};
    }
    set_home_admission_state(hub, state);
}

std::optional<errors::HomeInternetAvailability> home_internet_availability(const StatusHub& hub) {
    const auto state = home_admission_state(hub);
    if (!state || *state == 0 || *state > 2) return std::nullopt;
    if (*state == 1) return std::optional<errors::HomeInternetAvailability>(std::in_place, std::in_place_index<0>);
    return errors::HomeInternetAvailability(errors::HomeInternetDenial::HostLanOnly);
}

// ---- Flags and counters -------------------------------------------------------

void set_home_routes_suspended(StatusHub& hub, bool suspended) {
    if (hub.home_routes_suspended_.exchange(suspended) != suspended) notify_status_observers(hub);
}

void set_connected_relay_count(StatusHub& hub, std::uint64_t relays) {
    if (hub.connected_relays_.exchange(relays) != relays) notify_status_observers(hub);
}

void add_sent_traffic(StatusHub& hub, std::uint64_t packets, std::uint64_t bytes) {
    hub.packets_sent_.fetch_add(packets);
    hub.bytes_sent_.fetch_add(bytes);
    hub.throttled_notify();
}

void add_received_traffic(StatusHub& hub, std::uint64_t packets, std::uint64_t bytes) {
    hub.packets_received_.fetch_add(packets);
    hub.bytes_received_.fetch_add(bytes);
    hub.throttled_notify();
}

void count_dropped_packet(StatusHub& hub) {
    hub.packets_dropped_.fetch_add(1);
    hub.throttled_notify();
}

void count_refused_frame(StatusHub& hub) {
    hub.frames_refused_.fetch_add(1);
    hub.throttled_notify();
}

void count_refused_introduction(StatusHub& hub) {
    hub.introductions_refused_.fetch_add(1);
    hub.throttled_notify();
}

corvat::network::shutdown::StatusSnapshot StatusHub::read_status_snapshot() const {
    return corvat::network::shutdown::StatusSnapshot{
        .packets_sent = packets_sent_.load(),
        .packets_received = packets_received_.load(),
        .bytes_sent = bytes_sent_.load(),
        .bytes_received = bytes_received_.load(),
        .dropped_packets = packets_dropped_.load(),
    };
}

void StatusHub::set_status_counter(std::uint64_t value) {
    set_connected_relay_count(*this, value);
}

// ---- Home DNS -----------------------------------------------------------------

std::expected<void, errors::ServiceError> install_home_client_authorization(
    StatusHub& hub, admission::HomeAuthorizationHandle authorization) {
    if (!authorization) {
        return std::unexpected(
            errors::ServiceError{errors::ServiceError::State{"Home authorization state is unavailable"}});
    }
    if (auto current = authorization->check_current(); !current) return current;
    admission::HomeAuthorizationHandle previous;
    {
        auto dns = hub.dns_.write();
        if (dns->authorization && admission::same_authorization(*dns->authorization, *authorization)) return {};
        previous = std::exchange(dns->authorization, std::move(authorization));
        dns->observation.reset();
    }
    previous.reset();
    notify_status_observers(hub);
    return {};
}

std::expected<bool, errors::ServiceError> set_home_dns_observation(
    StatusHub& hub, const admission::HomeAuthorizationView& authorization,
    const std::optional<home_runtime::HomeDnsObservation>& observation) {
    if (auto current = authorization.check_current(); !current) return std::unexpected(std::move(current.error()));
    {
        auto dns = hub.dns_.write();
        if (!dns->authorization || !admission::same_authorization(*dns->authorization, authorization)) {
            return std::unexpected(
                errors::ServiceError{errors::ServiceError::Security{std::string(kDnsAuthorizationChangedText)}});
        }
        // It may have ended since the first check.
        if (auto current = authorization.check_current(); !current) return std::unexpected(std::move(current.error()));
        if (!observation) return false;
        if (auto consistent = home_runtime::check_dns_observation(*observation); !consistent) {
            return std::unexpected(std::move(consistent.error()));
        }
        if (authorization.dns_mode() == admission::kDnsObservationsExcluded) return false;
        if (dns->observation && dns->observation->sequence >= observation->sequence) return false;
        dns->observation = StatusHub::StoredDnsObservation{
            .sequence = observation->sequence,
            .query_ordinal = observation->query_ordinal,
            .outcome = observation->outcome,
            .age = observation->age,
            .recorded_at = hub.clock_->now(),
        };
    }
    notify_status_observers(hub);
    return true;
}

// ---- Host report --------------------------------------------------------------

void set_host_report_record(StatusHub& hub, const std::optional<HostPolicyRecord>& record) {
    {
        auto report = hub.host_report_.write();
        if (report->policy == record) return;
        report->policy = record;
        ++report->revision;
    }
    notify_status_observers(hub);
}

void set_unrecognised_host_id(StatusHub& hub, const std::optional<HostId>& host_id) {
    {
        auto report = hub.host_report_.write();
        if (report->unrecognised_host_id == host_id) return;
        report->unrecognised_host_id = host_id;
        ++report->revision;
    }
    notify_status_observers(hub);
}

std::optional<HostId> unrecognised_host_id(const StatusHub& hub) {
    return hub.host_report_.read()->unrecognised_host_id;
}

// ---- Runtime flag -------------------------------------------------------------

bool status_hub_runtime_flag(const StatusHub& hub) {
    return hub.runtime_.read()->file_sharing.value_or(false);
}

void set_status_hub_runtime_flag(StatusHub& hub, bool file_sharing) {
    {
        auto section = hub.runtime_.write();
        if (section->file_sharing == file_sharing) return;
        section->file_sharing = file_sharing;
        // Published under the section's lock so that the watch's order of
        // values is the section's.
        hub.file_sharing_changes_.send_replace(file_sharing);
    }
    notify_status_observers(hub);
}

runtime::watch::Receiver<bool> subscribe_status_hub_runtime_flag(const StatusHub& hub) {
    return hub.file_sharing_changes_.subscribe();
}

// ---- Reading and reset --------------------------------------------------------

StatusSnapshot read_status_snapshot(const StatusHub& hub) {
    StatusSnapshot snapshot;
    auto report = hub.host_report_.read();
    auto status = hub.status_.read();
    auto identity = hub.identity_.read();
    auto home_session = hub.home_session_.read();

    snapshot.phase = status->phase;
    snapshot.refusal = status->refusal;
    snapshot.status_generation = status->generation;
    snapshot.status_text = status->text;
    snapshot.identity_text = *identity;
    snapshot.home_session_text = *home_session;

    snapshot.connected_relays = hub.connected_relays_.load();
    snapshot.packets_sent = hub.packets_sent_.load();
    snapshot.packets_received = hub.packets_received_.load();
    snapshot.bytes_sent = hub.bytes_sent_.load();
    snapshot.bytes_received = hub.bytes_received_.load();
    snapshot.packets_dropped = hub.packets_dropped_.load();
    snapshot.frames_refused = hub.frames_refused_.load();
    snapshot.introductions_refused = hub.introductions_refused_.load();
    snapshot.home_routes_suspended = hub.home_routes_suspended_.load();

    snapshot.host_policy = report->policy;
    snapshot.host_policy_revision = report->revision;
    snapshot.unrecognised_host_id = report->unrecognised_host_id;

    {
        auto dns = hub.dns_.read();
        if (dns->authorization && dns->observation && dns->authorization->check_current()) {
            const auto& stored = *dns->observation;
            snapshot.dns_observation = DnsObservationView{
                .sequence = stored.sequence,
                .query_ordinal = stored.query_ordinal,
                .outcome = stored.outcome,
                .age = aged(stored.age, hub.clock_->now() - stored.recorded_at),
                .policy_generation = dns->authorization->policy_generation(),
                .home_session_id = dns->authorization->home_session_id(),
            };
        }
    }
    return snapshot;
}

void reset_status_hub(StatusHub& hub) {
    admission::HomeAuthorizationHandle released;
    {
        auto dns = hub.dns_.write();
        released = std::move(dns->authorization);
        dns->authorization.reset();
        dns->observation.reset();
    }
    released.reset();
    {
        RelayObservationTable empty;
        auto table = hub.relay_observations_.write();
        std::swap(*table, empty);
    }
    *hub.admission_.write() = std::nullopt;
    hub.relay_access_revoked_.send_replace(false);
    {
        auto report = hub.host_report_.write();
        if (report->policy) {
            report->policy.reset();
            ++report->revision;
        }
    }
    hub.identity_.write()->clear();
    hub.home_session_.write()->clear();
    for (auto* counter :
         {&hub.connected_relays_, &hub.packets_sent_, &hub.bytes_sent_, &hub.packets_received_, &hub.bytes_received_,
          &hub.packets_dropped_, &hub.frames_refused_, &hub.introductions_refused_}) {
        counter->store(0);
    }
    hub.home_routes_suspended_.store(false);
    notify_status_observers(hub);
}

}  // namespace korvane::mesh_vpn::telemetry
