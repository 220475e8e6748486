// The policy routing of a Home connection in Home internet mode: a private
// routing table (64 to 199) with one default route per family through the
// tunnel, a catch-all rule per family at priority 10000 sending everything
// there and one rule per relay at priority 9999 keeping relays on the main
// table; every rule and route marked with routing protocol 242. It refuses
// to work beside a policy-routing configuration it does not understand,
// records the plan in the recovery journal before the first change, and
// removes only what it owns. Also the recovery of a recorded policy: the
// driver that undoes every recorded kind of change in teardown order. For
// the Home activation and its workers; blocking, run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "mesh_vpn/native_home/linux/route_socket.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::native_home::linux {

// The routing protocol number that marks our rules and routes.
inline constexpr std::uint8_t kOwnedRouteProtocol = 242;
inline constexpr std::uint32_t kRelayExclusionPriority = 9999;
inline constexpr std::uint32_t kCatchAllPriority = 10000;
inline constexpr std::uint8_t kMainTable = 254;
inline constexpr std::uint8_t kFirstPrivateTable = 64;
inline constexpr std::uint8_t kLastPrivateTable = 199;
inline constexpr std::size_t kMaxRelayExclusions = 128;

inline constexpr std::string_view kNoUnusedPolicyTableText = "No unused Home policy routing table is available";
inline constexpr std::string_view kInvalidPolicyRecordText = "Invalid Home policy routing recovery record";
inline constexpr std::string_view kPolicyRoutesChangedText = "The admitted Home policy routes changed";
inline constexpr std::string_view kConflictingPolicyOwnershipText =
    "Home policy recovery found conflicting ownership; ambiguous rules and routes were preserved";
inline constexpr std::string_view kPolicyRoutesNotActiveText = "Home policy routes are not active";
inline constexpr std::string_view kNativeRouteLeasePoisonedText = "Home native route lease is poisoned";
// A recorded kind of change that no recovery step can undo here.
inline constexpr std::string_view kUnrecoverableRecordText =
    "Home policy recovery cannot undo every recorded network change";

std::unexpected<errors::ServiceError> err_no_unused_policy_table();
std::unexpected<errors::ServiceError> err_conflicting_policy_ownership();

// The comparable form of a policy rule.
struct RuleKey {
    std::uint8_t family = 0;
    std::uint8_t dst_len = 0;
    std::uint8_t src_len = 0;
    std::uint32_t table = 0;
    std::uint32_t priority = 0;
    std::optional<platform::records::IpAddress> destination;

    friend bool operator==(const RuleKey&, const RuleKey&) = default;
};

// A rule we install: action to-table, marked with our protocol.
struct OwnedRule {
    std::uint8_t family = 0;
    std::uint8_t table = 0;  // in the header
    std::uint32_t priority = 0;
    std::optional<platform::records::IpAddress> destination;  // full-length prefix

    RuleKey key() const;
    RouteMessage message(std::uint16_t type) const;
    friend bool operator==(const OwnedRule&, const OwnedRule&) = default;
};

// A default route we install in the private table.
struct OwnedRoute {
    std::uint8_t family = 0;
    std::uint8_t table = 0;
    std::uint32_t oif = 0;

    RouteMessage message(std::uint16_t type) const;
    friend bool operator==(const OwnedRoute&, const OwnedRoute&) = default;
};

// The exclusion rule of one relay address at priority 9999 to the main table.
OwnedRule build_exclusion_rule(const platform::records::IpAddress& relay);

struct PolicyPlan {
    std::vector<OwnedRoute> routes;
    std::vector<OwnedRule> rules;
};

// Fails with kInvalidPolicyRecordText unless table is 64..199, the index is
// not 0 and there are at most 128 exclusions.
std::expected<PolicyPlan, errors::ServiceError> plan_policy_routes(
    std::uint8_t table, std::uint32_t interface_index, const std::set<platform::records::IpAddress>& exclusions);

std::expected<RuleKey, errors::ServiceError> classify_policy_rule(const RouteMessage& rule);
std::expected<void, errors::ServiceError> check_policy_rules(const std::vector<RouteMessage>& dump,
                                                             const std::vector<OwnedRule>& expected);
// The first table of 64..199 in no route's RTA_TABLE or header table.
std::optional<std::uint8_t> find_unused_table(const std::set<std::uint32_t>& used);

// The policy routing of one activation. Dropped while it still holds rules
// or routes, it removes them and logs a failure (the journal is kept then).
class PolicyRoutingState {
public:
    PolicyRoutingState() = default;
    PolicyRoutingState(PolicyRoutingState&&) = default;
    PolicyRoutingState& operator=(PolicyRoutingState&& other);
    ~PolicyRoutingState();

    std::vector<OwnedRoute> routes;
    std::vector<OwnedRule> rules;
    std::set<platform::records::IpAddress> exclusions;
    std::shared_ptr<PolicyJournal> journal;
    std::uint32_t interface_index = 0;
    std::uint8_t table = 0;
    // The process descriptor of the activation's route guardian (borrowed,
    // -1 for none): verification fails once the guardian has exited.
    int guardian_pidfd = -1;
};

// Takes the activation's open journal; checks the rules, takes a free table,
// records the plan, then adds the routes and rules and verifies them.
std::expected<PolicyRoutingState, errors::ServiceError> install_policy_routes(
    std::shared_ptr<PolicyJournal> journal, std::uint32_t interface_index,
    const std::set<platform::records::IpAddress>& exclusions);
// Rewrites the policy fields (table, tunnel index, relays) of the record.
std::expected<void, errors::ServiceError> write_policy_record(const PolicyRoutingState& state);
std::expected<void, errors::ServiceError> verify_policy_routes(const PolicyRoutingState& state);
// Removes what the state owns (ownership checks first) and clears the policy
// fields of the journal's record.
std::expected<void, errors::ServiceError> remove_policy_routes(PolicyRoutingState& state);
void drop_policy_routing_state(PolicyRoutingState& state);

// Undoes the recorded policy routing of `record` (nothing when its table is 0).
std::expected<void, errors::ServiceError> recover_policy_routes(const NativePolicyRecord& record);

// The undo steps of the recorded kinds other than policy routing; a recorded
// kind without a step cannot be recovered and keeps the journal.
struct RecoverySteps {
    std::function<std::expected<void, errors::ServiceError>(const NativePolicyRecord&)> link_dns;
    std::function<std::expected<void, errors::ServiceError>(const NativePolicyRecord&)> main_routes;
    std::function<std::expected<void, errors::ServiceError>(const NativePolicyRecord&)> dns_guard;
    std::function<std::expected<void, errors::ServiceError>(const NativePolicyRecord&)> tunnel;
    // For a journal that cannot be trusted (not the file the service writes,
    // or a record that makes no sense): removes by their own marks whatever
    // only the service creates. Without it such a journal stops recovery.
    std::function<std::expected<void, errors::ServiceError>()> untrusted_journal;
};

// Removes every rule of our protocol at our two priorities and every route
// of our protocol in the main table or a private table, both families.
std::expected<void, errors::ServiceError> remove_marked_policy_routing();

// Reads the held journal and undoes every recorded kind in teardown order:
// link DNS, policy rules and table, main-table routes, DNS guard, tunnel.
// Removes the file only when every step succeeded; the first failure is
// returned.
std::expected<void, errors::ServiceError> recover_recorded_changes(PolicyJournal& journal,
                                                                   const RecoverySteps& steps = {});
// Opens the journal under `folder` (taking its lock) and recovers it. A
// journal that cannot be trusted is, with the untrusted_journal step, swept
// by marks and then renamed to "<name>.untrusted-<UTC time>" beside it,
// with a warning; recovery then succeeds.
std::expected<void, errors::ServiceError> recover_policy_journal(const std::filesystem::path& folder,
                                                                 const RecoverySteps& steps = {});
std::expected<void, errors::ServiceError> check_policy_routing_preflight();
std::expected<void, errors::ServiceError> recover_and_check_policy_routing(const std::filesystem::path& folder,
                                                                           const RecoverySteps& steps = {});

// The policy routing of the activation, shared with its blocking workers.
struct NativeRouteLease {
    std::mutex mutex;
    std::optional<PolicyRoutingState> state;
};

std::expected<void, errors::ServiceError> install_policy_routes_worker(
    NativeRouteLease& lease, std::shared_ptr<PolicyJournal> journal, std::uint32_t interface_index,
    const std::set<platform::records::IpAddress>& exclusions);
std::expected<void, errors::ServiceError> verify_policy_routes_worker(NativeRouteLease& lease);
std::expected<void, errors::ServiceError> remove_policy_routes_worker(NativeRouteLease& lease);

}  // namespace korvane::mesh_vpn::native_home::linux
