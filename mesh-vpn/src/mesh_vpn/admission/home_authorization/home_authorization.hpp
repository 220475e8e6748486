// The Home authorization: the permission every flow of one Home session runs
// under. A `HomeAuthorization` is a cheap handle on one shared record (the
// lease it was issued for, its cancellation token, its flow gate, the
// peer-session binding, deadline, active flag and renewal attempt under one
// short lock, its change notifier and its multicast-DNS scope slot), with an
// optional endpoint: the live peer session this handle's traffic travels on.
//
// An authorization is current while it is active, not cancelled and before
// its deadline, which creation, activation, rebinding and renewal set to
// now + 60 s; a handle with an endpoint is current only while its endpoint
// is still the session the authorization names and still live. Home
// admission on a host creates it inactive and activates it at the commit;
// a Home client creates it active.
//
// Flows learn of an end through the cancellation token (cancel, retire),
// the change notifier and its epoch (activate, rebind) and their own timer
// at the deadline (renewal moves the deadline silently). Cancellation,
// activation and rebinding return only once no guarded step of a flow
// under this authorization that began before them is still running on
// another thread (see `authorized_flow.hpp`), so no flow step starts or
// runs after they return. Do not call them while holding a lock that a
// flow step takes without waiting.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvat/network/peer_sessions/establishment.hpp"
#include "mesh_vpn/admission/home_authorization_view.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "platform/sync/rw_lock.hpp"
#include "platform/sync/set_once.hpp"

namespace korvane::mesh_vpn::admission::home_authorization {

using errors::ServiceError;
using platform::runtime::Instant;

// Validity of an authorization from its last creation, activation,
// rebinding or renewal.
inline constexpr std::chrono::seconds kAuthorizationLifetime{60};

// How far ahead of a deadline a coarse clock reading settles that it has
// not passed: far beyond the kernel's tick, so only a coarse clock stalled
// that long could answer differently from a precise read.
inline constexpr std::chrono::milliseconds kCoarseClockMargin{1000};

// The flow gate's permits: a flow permit takes one, retirement all of them.
inline constexpr std::size_t kFlowGatePermits = (std::size_t{1} << 29) - 1;

// The authenticated peer session an authorization belongs to. Two bindings
// match when the expiry and all 32 key bytes are equal.
struct PeerSessionBinding {
    Instant session_expiry{};
    std::array<std::uint8_t, 32> session_key{};
};

bool bindings_match(const PeerSessionBinding& a, const PeerSessionBinding& b) noexcept;

// What the authorization was issued for, fixed at creation: the Home
// session identifier, the policy generation and the Home DNS mode byte of
// the admission (the lease's addresses, routes and DNS travel with the
// admission that creates it).
struct HomeLeaseRecord {
    std::array<std::uint8_t, 16> home_session_id{};
    std::uint64_t policy_generation = 0;
    std::uint8_t dns_mode = 0;
    // The admission's Home DNS is not observed for this client.
    bool dns_observation_not_applicable = false;
};

// The latest Home DNS observation of a client, as its DNS observer
// recorded it: the record's count after it, its sequence and query
// ordinal, the observer's flags (bit 32: a repeat), the transport, the
// result (0 answered, else 1 + the failure kind) and the response code when
// an answer came, with the monotonic time it was recorded.
struct HomeDnsLatestObservation {
    Instant recorded_at{};
    std::uint64_t count = 0;
    std::uint64_t sequence = 0;
    std::uint64_t query_ordinal = 0;
    std::uint64_t flags = 0;
    std::uint8_t transport = 0;
    bool repeat = false;
    std::uint8_t result = 0;
    std::optional<std::uint16_t> response_code;
    friend bool operator==(const HomeDnsLatestObservation&, const HomeDnsLatestObservation&) = default;
};

// The Home DNS observation state an authorization keeps, behind its own
// lock: the observation tickets handed out, the observations recorded and
// the newest one, and the exhausted mark once either count reached 2^64-1.
struct HomeDnsObservationState {
    std::uint64_t tickets = 0;
    std::uint64_t count = 0;
    std::uint64_t last_sequence = 0;
    std::optional<HomeDnsLatestObservation> latest;
    bool exhausted = false;
};

// The Home multicast-DNS scope of one admitted client, kept in its
// authorization and filled once by the user-space gateway: the selected
// interface's name (sockets bind to the device) and the Home's approved
// address ranges, sorted and merged so that a lookup is a binary search.
struct HomeMdnsScope {
    std::string interface_name;
    home_helper::protocol::AddressRangeSet approved;
};

struct HomeEndpointBinding;

// The Home peer's relay link as an endpoint refers to it: the peer's
// identity text and the check that the endpoint's session is still the
// peer's live authenticated session on the relay client.
class HomePeerLink {
public:
    virtual ~HomePeerLink() = default;
    virtual const std::string& peer_identity() const = 0;
    // Success when the link is not cancelled, the relay client's active
    // peer session for the peer is still the endpoint's and its expiry has
    // not passed; otherwise `Security` "Home payload has no matching live
    // authenticated endpoint".
    virtual std::expected<void, ServiceError> check_live_endpoint(const HomeEndpointBinding& endpoint) const = 0;
};

// The live peer session one handle's traffic travels on: a copy of its
// binding, the session's liveness (what `wait_peer_session_signal` waits
// on) and a weak reference to the peer's relay link.
struct HomeEndpointBinding {
    PeerSessionBinding binding;
    corvat::network::peer_sessions::LivePeerSessionHandle live;
    std::weak_ptr<const HomePeerLink> link;
};

std::expected<void, ServiceError> check_live_home_endpoint(const HomePeerLink& link,
                                                           const HomeEndpointBinding& endpoint);

class HomeAuthorizationState;

// Counts the guarded flow steps of one authorization that are running, in
// two phases, so an ending call waits only for the steps that began before
// it (later ones see the end and refuse to run).
class StepQuiescence {
public:
    // One running step, from before its guard until its end.
    class Scope {
    public:
        explicit Scope(StepQuiescence& steps) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class StepQuiescence;
        StepQuiescence* steps_;
        unsigned phase_ = 0;
        Scope* outer_ = nullptr;
    };

    // Waits until every step entered before this call has left, except the
    // calling thread's own (an ending call made from inside a step).
    void wait_for_earlier_steps() noexcept;

private:
    std::atomic<unsigned> phase_{0};
    std::array<std::atomic<std::uint64_t>, 2> running_{};
    std::mutex writer_;
};

// The shared record. All access goes through the operations below.
class HomeAuthorizationState {
public:
    HomeAuthorizationState(std::shared_ptr<platform::runtime::Clock> clock, HomeLeaseRecord lease,
                           PeerSessionBinding session, bool active);

    const HomeLeaseRecord& lease() const { return lease_; }
    platform::runtime::Clock& clock() const { return *clock_; }
    const std::shared_ptr<platform::runtime::Clock>& shared_clock() const { return clock_; }
    const platform::runtime::CancellationToken& cancel_token() const { return cancel_; }
    bool cancel_fired() const noexcept;
    const platform::runtime::Notify& changed() const { return changed_; }
    // Bumped with every notification of `changed`, under the state lock.
    std::uint64_t change_epoch() const noexcept { return change_epoch_.load(std::memory_order_acquire); }
    StepQuiescence& steps() { return steps_; }
    // The DNS observation state; its lock is never held with the state lock.
    platform::sync::RwLock<HomeDnsObservationState>& dns_observations() const { return dns_observations_; }

    // The fields under the state lock, read in one go.
    struct Fields {
        PeerSessionBinding session;
        Instant deadline{};
        bool active = false;
        bool cancelled = false;
    };
    Fields read() const;
    // The deadline and the active flag alone, without the lock: a reader
    // that sees the flag set by an activation also sees its deadline.
    Instant deadline() const noexcept { return deadline_.load(std::memory_order_acquire); }
    bool active() const noexcept { return active_.load(std::memory_order_acquire); }
    // Whether the clock reads earlier than `at`, answered as `clock().now()
    // < at` is. On the system clock a precise read costs several times a
    // lock, so most calls are answered from the kernel's coarse monotonic
    // clock (the same time base, behind by at most a tick): only within
    // `kCoarseClockMargin` of `at` does it read precisely.
    bool before(Instant at) const noexcept;
    // The same for the authorization's own deadline, which renewal may move
    // meanwhile: a precise read takes the clock before the deadline, as a
    // look at a record that moves forward must.
    bool before_deadline() const noexcept;

private:
    friend std::expected<void, ServiceError> activate_home_authorization(const class HomeAuthorization&);
    friend std::expected<void, ServiceError> rebind_home_authorization(const class HomeAuthorization&,
                                                                       const PeerSessionBinding&);
    friend std::expected<void, ServiceError> renew_home_authorization(const class HomeAuthorization&);
    friend std::expected<void, ServiceError> record_home_renewal_attempt(const class HomeAuthorization&,
                                                                         const std::array<std::uint8_t, 16>&);
    friend std::expected<bool, ServiceError> home_authorization_renewal_matches(const class HomeAuthorization&,
                                                                                const std::array<std::uint8_t, 16>&);
    friend std::expected<void, ServiceError> set_home_mdns_scope(const class HomeAuthorization&, HomeMdnsScope);
    friend std::expected<std::reference_wrapper<const HomeMdnsScope>, ServiceError> home_mdns_scope(
        const class HomeAuthorization&);
    friend void cancel_home_authorization(const class HomeAuthorization&);
    friend platform::runtime::Task<std::expected<class HomeFlowPermit, ServiceError>> acquire_home_flow_permit(
        const class HomeAuthorization&);
    friend platform::runtime::Task<void> retire_home_authorization(const class HomeAuthorization&);

    void fire_changed_locked();
    void fire_cancel();

    std::shared_ptr<platform::runtime::Clock> clock_;
    const bool coarse_reads_;
    const HomeLeaseRecord lease_;
    platform::runtime::CancellationToken cancel_;
    std::atomic<bool> cancel_fired_{false};
    platform::runtime::Semaphore flow_gate_{kFlowGatePermits};
    mutable std::mutex mutex_;
    PeerSessionBinding session_;
    // Written under the lock, read without it by the checks.
    std::atomic<Instant> deadline_{};
    std::atomic<bool> active_{false};
    std::optional<std::array<std::uint8_t, 16>> renewal_attempt_;
    platform::runtime::Notify changed_;
    std::atomic<std::uint64_t> change_epoch_{0};
    platform::sync::SetOnce<HomeMdnsScope> mdns_scope_;
    StepQuiescence steps_;
    mutable platform::sync::RwLock<HomeDnsObservationState> dns_observations_;
};

// A handle: the shared record and this handle's optional endpoint. It is
// also the view the status hub, the outbound queue and the Home packet
// checks read (`view_handle`).
class HomeAuthorization final : public HomeAuthorizationView {
public:
    HomeAuthorization(std::shared_ptr<HomeAuthorizationState> shared,
                      std::shared_ptr<const HomeEndpointBinding> endpoint = nullptr)
        : shared_(std::move(shared)), endpoint_(std::move(endpoint)) {}

    const std::shared_ptr<HomeAuthorizationState>& shared() const { return shared_; }
    const std::shared_ptr<const HomeEndpointBinding>& endpoint() const { return endpoint_; }
    // The same authorization with `endpoint` (what binding a live endpoint
    // makes).
    HomeAuthorization with_endpoint(std::shared_ptr<const HomeEndpointBinding> endpoint) const {
        return HomeAuthorization(shared_, std::move(endpoint));
    }

    std::expected<void, ServiceError> check_current() const override;
    const void* identity() const noexcept override { return shared_.get(); }
    std::uint8_t dns_mode() const override { return shared_->lease().dns_mode; }
    std::uint64_t policy_generation() const override { return shared_->lease().policy_generation; }
    std::array<std::uint8_t, 16> home_session_id() const override { return shared_->lease().home_session_id; }

    HomeAuthorizationHandle view_handle() const { return std::make_shared<const HomeAuthorization>(*this); }

private:
    std::shared_ptr<HomeAuthorizationState> shared_;
    std::shared_ptr<const HomeEndpointBinding> endpoint_;
};

// A read permit of the flow gate with the handle it was taken for;
// dropping it lets retirement proceed.
class HomeFlowPermit {
public:
    HomeFlowPermit(HomeAuthorization authorization, platform::runtime::SemaphorePermit permit)
        : authorization_(std::move(authorization)), permit_(std::move(permit)) {}
    HomeFlowPermit(HomeFlowPermit&&) noexcept = default;
    HomeFlowPermit& operator=(HomeFlowPermit&&) noexcept = default;
    const HomeAuthorization& authorization() const { return authorization_; }

private:
    HomeAuthorization authorization_;
    platform::runtime::SemaphorePermit permit_;
};

ServiceError readmission_required();
ServiceError authorization_state_unavailable();

HomeAuthorization create_home_authorization(std::shared_ptr<platform::runtime::Clock> clock, HomeLeaseRecord lease,
                                            PeerSessionBinding session);
HomeAuthorization create_active_home_authorization(std::shared_ptr<platform::runtime::Clock> clock,
                                                   HomeLeaseRecord lease, PeerSessionBinding session);

std::expected<void, ServiceError> check_home_authorization_current(const HomeAuthorization& authorization);
std::expected<void, ServiceError> activate_home_authorization(const HomeAuthorization& authorization);
std::expected<void, ServiceError> rebind_home_authorization(const HomeAuthorization& authorization,
                                                            const PeerSessionBinding& binding);
std::expected<void, ServiceError> renew_home_authorization(const HomeAuthorization& authorization);
std::expected<void, ServiceError> require_home_session_binding(const HomeAuthorization& authorization,
                                                               const PeerSessionBinding& binding);
std::expected<Instant, ServiceError> home_authorization_deadline(const HomeAuthorization& authorization);
std::expected<Instant, ServiceError> home_authorization_session_expiry(const HomeAuthorization& authorization);
// Stores the attempt identifier of a renewal request about to be sent, once
// the authorization is current (what beginning a renewal does first).
std::expected<void, ServiceError> record_home_renewal_attempt(const HomeAuthorization& authorization,
                                                              const std::array<std::uint8_t, 16>& attempt_id);
std::expected<bool, ServiceError> home_authorization_renewal_matches(const HomeAuthorization& authorization,
                                                                     const std::array<std::uint8_t, 16>& attempt_id);
std::expected<void, ServiceError> set_home_mdns_scope(const HomeAuthorization& authorization, HomeMdnsScope scope);
std::expected<std::reference_wrapper<const HomeMdnsScope>, ServiceError> home_mdns_scope(
    const HomeAuthorization& authorization);
bool is_home_authorization_cancelled(const HomeAuthorization& authorization);
void cancel_home_authorization(const HomeAuthorization& authorization);
// A clone of the authorization's cancellation token, for workers that wait
// on it.
platform::runtime::CancellationToken home_authorization_token(const HomeAuthorization& authorization);
platform::runtime::Task<std::expected<HomeFlowPermit, ServiceError>> acquire_home_flow_permit(
    const HomeAuthorization& authorization);
platform::runtime::Task<void> retire_home_authorization(const HomeAuthorization& authorization);

// The earlier of two instants.
inline Instant earlier(Instant a, Instant b) {
    return b < a ? b : a;
}

}  // namespace korvane::mesh_vpn::admission::home_authorization
