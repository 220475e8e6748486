/*
 * Sends the machine's traffic to a private routing table through policy rules, and takes those
 * rules and routes away again. Installation refuses unfamiliar rules, picks an unused table,
 * writes the journal before the first kernel change, then adds routes before rules and verifies
 * the result. Removal checks ownership before it deletes, takes rules before routes and clears the
 * journal fields last. Recovery rebuilds the same plan from a stored record and runs the same
 * removal; when the record itself is unusable, a caller-supplied sweep runs and the file is set
 * aside. The worker functions at the end serialise all this on the lease's mutex.
 */
#include "mesh_vpn/native_home/linux/policy_routes.hpp"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/logging/logger.hpp"

#include "mesh_vpn/native_home/linux/route_guardian.hpp"
#include "mesh_vpn/native_home/linux/system_failure.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

using errors::ServiceError;
using platform::records::IpAddress;
using Result = std::expected<void, ServiceError>;

constexpr std::string_view kLogTarget = "mesh_vpn::native_home::linux::policy_routes";
// The kernel's default rules: table and priority.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 3> kDefaultRules{{{255, 0}, {254, 32766}, {253, 32767}}};

// ---- Message building and reading --------------------------------------------

template <typename Header>
RouteMessage new_message(std::uint16_t type, const Header& family_header) {
    RouteMessage message;
    // The whole zeroed buffer is allocated up front because the mnl_attr_put calls append without
    // checking for room. nlmsg_len tracks how much is really used.
    message.bytes.assign(MNL_SOCKET_BUFFER_SIZE, 0);
    auto* header = mnl_nlmsg_put_header(message.bytes.data());
    header->nlmsg_type = type;
    auto* payload = mnl_nlmsg_put_extra_header(header, sizeof(Header));
    std::memcpy(payload, &family_header, sizeof(Header));
    return message;
}

// Cuts the buffer down to the used length. It has to be the last step, since an attribute added
// afterwards would be written past the end of the vector.
void finish_message(RouteMessage& message) {
    message.bytes.resize(reinterpret_cast<nlmsghdr*>(message.bytes.data())->nlmsg_len);
}

std::uint8_t family_of(const IpAddress& address) {
    return address.is_v4() ? AF_INET : AF_INET6;
}

// The attributes of a dumped rule or route, by type, with every type seen.
struct Attributes {
    // These pointers lead into the parsed message's bytes, so the message must outlive them. A
    // type of 64 or more has no slot here but still lands in `types`, so the checks that allow
    // only known types see it.
    std::array<const nlattr*, 64> by_type{};
    std::vector<std::uint16_t> types;

    const nlattr* get(std::uint16_t type) const { return type < by_type.size() ? by_type[type] : nullptr; }
};

int collect_attribute(const nlattr* attribute, void* data) {
    auto& attributes = *static_cast<Attributes*>(data);
    const auto type = mnl_attr_get_type(attribute);
    if (type < attributes.by_type.size()) attributes.by_type[type] = attribute;
    attributes.types.push_back(type);
    return MNL_CB_OK;
}

template <typename Header>
const Header& family_header(const RouteMessage& message, Attributes& attributes) {
    // Parsing starts after the family header. The reference returned below points into the message
    // too, so it must not be called with a temporary.
    mnl_attr_parse(&message.header(), sizeof(Header), collect_attribute, &attributes);
    return *static_cast<const Header*>(mnl_nlmsg_get_payload(&message.header()));
}

// Gives nothing both for a missing attribute and for one whose length does not fit the family. A
// caller that must tell these apart tests the pointer first, as classify_policy_rule does.
std::optional<IpAddress> attribute_address(std::uint8_t family, const nlattr* attribute) {
    if (attribute == nullptr) return std::nullopt;
    const auto length = mnl_attr_get_payload_len(attribute);
    if (family == AF_INET && length == 4) {
        asio::ip::address_v4::bytes_type octets{};
        std::memcpy(octets.data(), mnl_attr_get_payload(attribute), 4);
        return IpAddress(asio::ip::address_v4(octets));
    }
    if (family == AF_INET6 && length == 16) {
        asio::ip::address_v6::bytes_type octets{};
        std::memcpy(octets.data(), mnl_attr_get_payload(attribute), 16);
        return IpAddress(asio::ip::address_v6(octets));
    }
    return std::nullopt;
}

// A rule without a protocol attribute gives an empty optional, which compares unequal to our
// protocol, so such a rule is not taken for ours.
std::optional<std::uint8_t> rule_protocol(const RouteMessage& rule) {
    Attributes attributes;
    family_header<fib_rule_hdr>(rule, attributes);
    const auto* protocol = attributes.get(FRA_PROTOCOL);
    if (protocol == nullptr || mnl_attr_get_payload_len(protocol) != 1) return std::nullopt;
    return mnl_attr_get_u8(protocol);
}

std::uint32_t rule_table(const RouteMessage& rule) {
    Attributes attributes;
    const auto& header = family_header<fib_rule_hdr>(rule, attributes);
    // The header's table field has 8 bits, so a table such as 1000 appears in full only in the
    // attribute, which therefore takes precedence.
    return u32_attribute(attributes.get(FRA_TABLE)).value_or(header.table);
}

std::uint32_t route_table(const RouteMessage& route) {
    Attributes attributes;
    const auto& header = family_header<rtmsg>(route, attributes);
    return u32_attribute(attributes.get(RTA_TABLE)).value_or(header.rtm_table);
}

// A default route of ours: unicast, our protocol, no TOS or flags, through
// `oif`, with only the attributes the kernel adds.
bool is_owned_route(const RouteMessage& route, std::uint32_t oif) {
    Attributes attributes;
    const auto& header = family_header<rtmsg>(route, attributes);
    if (header.rtm_type != RTN_UNICAST || header.rtm_protocol != kOwnedRouteProtocol || header.rtm_tos != 0 ||
        header.rtm_flags != 0)
        return false;
    // A missing output interface is an empty optional and unequal to `oif`, so it is refused as
    // well.
    if (u32_attribute(attributes.get(RTA_OIF)) != oif) return false;
    // Listing what is allowed makes anything else count as a change: a route that gained a gateway
    // or several next hops is no longer ours. The prefix length is not tested here;
    // verify_policy_routes does that itself.
    return std::ranges::all_of(attributes.types, [](std::uint16_t type) {
        return type == RTA_TABLE || type == RTA_OIF || type == RTA_PRIORITY || type == RTA_PREF ||
               type == RTA_CACHEINFO;
    });
}

bool is_default_rule(const RuleKey& key) {
    // The default rules match all destinations, so a rule with one is out even when its table and
    // priority fit. Table 254 at priority 32766 matches, table 254 at priority 100 does not.
    if (key.destination || key.dst_len != 0) return false;
    return std::ranges::any_of(
        kDefaultRules, [&](const auto& rule) { return rule.first == key.table && rule.second == key.priority; });
}

// A dumped rule or route sent back as its deletion.
RouteMessage as_deletion(const RouteMessage& dumped, std::uint16_t type) {
    // Keeps the dumped header and attributes, so the deletion describes the rule or route the
    // kernel reported and not one rebuilt from assumptions.
    RouteMessage deletion = dumped;
    reinterpret_cast<nlmsghdr*>(deletion.bytes.data())->nlmsg_type = type;
    return deletion;
}

// A rule only this service makes: our protocol, at one of our priorities.
bool is_marked_rule(const RouteMessage& rule) {
    // Both marks are required: another program's rule at the same priority, or one with our
    // protocol at a different priority, is left alone.
    if (rule_protocol(rule) != kOwnedRouteProtocol) return false;
    Attributes attributes;
    family_header<fib_rule_hdr>(rule, attributes);
    const auto priority = u32_attribute(attributes.get(FRA_PRIORITY));
    return priority == kRelayExclusionPriority || priority == kCatchAllPriority;
}

// A route only this service makes: our protocol, in the main table or one
// of the private tables it takes.
bool is_marked_route(const RouteMessage& route) {
    // The sweep has no record to go by, so the protocol and the table range together stand in for
    // it. A route with our protocol in a table outside that range stays.
    Attributes attributes;
    const auto& header = family_header<rtmsg>(route, attributes);
    if (header.rtm_protocol != kOwnedRouteProtocol) return false;
    const auto table = route_table(route);
    return table == kMainTable || (table >= kFirstPrivateTable && table <= kLastPrivateTable);
}

// Whether a recovery failed because the stored record cannot be trusted:
// the file is not ours as written or its record does not make sense.
bool untrusted_record(const ServiceError& error) {
    // Decides by the error's text, so these two constants must stay distinct from those of other
    // failures. An I/O error gives false, and the journal then stays in place for another try.
    const auto* route = std::get_if<ServiceError::Route>(&error.kind);
    return route != nullptr && (route->text == kInvalidPolicyJournalText || route->text == kInvalidPolicyRecordText);
}

// "20240131T235959Z", now, in UTC.
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts));
}

// Renames the journal file (whatever it is: file, folder, link, FIFO) to an
// unused "<name>.untrusted-<UTC time>[-N]" beside it, in the service's
// root-only folder.
std::expected<std::filesystem::path, ServiceError> set_journal_aside(const PolicyJournal& journal) {
    // The stamp is taken once, so all tries share it: the second try ends in "-1", the third in
    // "-2", up to "-99".
    const std::string base = journal.path.string() + ".untrusted-" + utc_stamp();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string kept = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        // RENAME_NOREPLACE keeps a file that was set aside earlier in the same second; a plain
        // rename would overwrite it.
        if (::renameat2(AT_FDCWD, journal.path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
            if (::fsync(journal.folder.get()) != 0) return io_failure(errno);
            return std::filesystem::path(kept);
        }
        if (errno != EEXIST) return io_failure(errno);
    }
    return io_failure(EEXIST);
}

std::expected<std::vector<RouteMessage>, ServiceError> routes_in_table(RouteSocket& socket, std::uint8_t table) {
    auto routes = dump_all_routes(socket);
    if (!routes) return routes;
    // Compares full 32-bit table numbers, so table 300 is not mistaken for table 44, which shares
    // its low 8 bits.
    std::erase_if(*routes, [&](const RouteMessage& route) { return route_table(route) != table; });
    return routes;
}

}  // namespace

std::unexpected<ServiceError> err_no_unused_policy_table() {
    return route_failure(kNoUnusedPolicyTableText);
}
std::unexpected<ServiceError> err_conflicting_policy_ownership() {
    return route_failure(kConflictingPolicyOwnershipText);
}

RuleKey OwnedRule::key() const {
    // The prefix length follows from the destination: 32 for an IPv4 address, 128 for an IPv6 one,
    // 0 for a catch-all. Dumped rules are compared with this key, so it must match what
    // classify_policy_rule reads back.
    const std::uint8_t length = destination ? (destination->is_v4() ? 32 : 128) : 0;
    return RuleKey{family, length, 0, table, priority, destination};
}

// Addition and deletion share this one builder, so a deletion names the same selectors the
// addition set. dst_len must agree with the FRA_DST attribute put below.
RouteMessage OwnedRule::message(std::uint16_t type) const {
    fib_rule_hdr header{};
    header.family = family;
    header.dst_len = key().dst_len;
    header.table = table;
    header.action = FR_ACT_TO_TBL;
    auto message = new_message(type, header);
    auto* nl = reinterpret_cast<nlmsghdr*>(message.bytes.data());
    mnl_attr_put_u32(nl, FRA_PRIORITY, priority);
    mnl_attr_put_u8(nl, FRA_PROTOCOL, kOwnedRouteProtocol);
    if (destination) put_address_attribute(nl, FRA_DST, *destination);
    finish_message(message);
    return message;
}

// With no destination and a prefix length of 0 this is a default route, and link scope fits a
// route without a gateway. No metric is set; the kernel fills one in for IPv6, which is why
// is_owned_route accepts RTA_PRIORITY.
RouteMessage OwnedRoute::message(std::uint16_t type) const {
    rtmsg header{};
    header.rtm_family = family;
    header.rtm_table = table;
    header.rtm_protocol = kOwnedRouteProtocol;
    header.rtm_scope = RT_SCOPE_LINK;
    header.rtm_type = RTN_UNICAST;
    auto message = new_message(type, header);
    mnl_attr_put_u32(reinterpret_cast<nlmsghdr*>(message.bytes.data()), RTA_OIF, oif);
    finish_message(message);
    return message;
}

// Looks the relay up in the main table, so packets to it keep using the machine's ordinary routes
// and not the private table's default route.
OwnedRule build_exclusion_rule(const IpAddress& relay) {
    return OwnedRule{family_of(relay), kMainTable, kRelayExclusionPriority, relay};
}

std::expected<PolicyPlan, ServiceError> plan_policy_routes(std::uint8_t table, std::uint32_t interface_index,
                                                           const std::set<IpAddress>& exclusions) {
    // Also guards recovery, where these values come from a stored file: a table outside the
    // private range could otherwise make the removal work on one the system uses. Interface index
    // 0 names no interface.
    if (table < kFirstPrivateTable || table > kLastPrivateTable || interface_index == 0 ||
        exclusions.size() > kMaxRelayExclusions)
        return route_failure(kInvalidPolicyRecordText);
    PolicyPlan plan;
    plan.routes = {{AF_INET, table, interface_index}, {AF_INET6, table, interface_index}};
    // The set orders IPv4 before IPv6, each ascending.
    for (const auto& relay : exclusions)
        plan.rules.push_back(build_exclusion_rule(relay));
    // Both families get a route and a catch-all whatever the relays are: two IPv4 relays and one
    // IPv6 relay give 2 routes and 5 rules. The catch-alls stand last, and both installation and
    // removal depend on that order.
    plan.rules.push_back({AF_INET, table, kCatchAllPriority, std::nullopt});
    plan.rules.push_back({AF_INET6, table, kCatchAllPriority, std::nullopt});
    return plan;
}

std::expected<RuleKey, ServiceError> classify_policy_rule(const RouteMessage& rule) {
    Attributes attributes;
    const auto& header = family_header<fib_rule_hdr>(rule, attributes);
    // Anything a RuleKey cannot express is refused outright, so two rules with equal keys do not
    // differ in some unseen selector such as a mark or an input interface.
    if (header.tos != 0 || header.flags != 0 || header.action != FR_ACT_TO_TBL) return err_foreign_policy_rules();
    for (const auto type : attributes.types) {
        if (type == FRA_DST || type == FRA_PRIORITY || type == FRA_TABLE || type == FRA_PROTOCOL) continue;
        // UINT32_MAX is the kernel's -1, which means that no prefix length is suppressed. The
        // kernel reports it on ordinary rules, so it must not count as foreign.
        if (type == FRA_SUPPRESS_PREFIXLEN && u32_attribute(attributes.get(type)) == UINT32_MAX) continue;
        return err_foreign_policy_rules();
    }
    // The kernel leaves the priority attribute out when it is 0, as for the local table's rule, so
    // a missing one reads as 0.
    RuleKey key{header.family,
                header.dst_len,
                header.src_len,
                rule_table(rule),
                u32_attribute(attributes.get(FRA_PRIORITY)).value_or(0),
                std::nullopt};
    if (const auto* destination = attributes.get(FRA_DST); destination != nullptr) {
        key.destination = attribute_address(header.family, destination);
        if (!key.destination) return err_foreign_policy_rules();
    }
    return key;
}

Result check_policy_rules(const std::vector<RouteMessage>& dump, const std::vector<OwnedRule>& expected) {
    // The dump must consist of the expected rules and the kernel's defaults, and nothing else.
    // With an empty `expected` even leftover rules of ours are refused, which is how the checks
    // before an installation use it.
    std::vector<RuleKey> keys;
    for (const auto& rule : dump) {
        auto key = classify_policy_rule(rule);
        if (!key) return std::unexpected(std::move(key.error()));
        keys.push_back(*key);
    }
    std::vector<RuleKey> owned_found;
    std::vector<RuleKey> defaults_found;
    for (std::size_t i = 0; i < dump.size(); ++i) {
        const auto& key = keys[i];
        const bool owned = std::ranges::any_of(expected, [&](const OwnedRule& rule) { return rule.key() == key; });
        if (owned) {
            // An equal key is not enough: a rule that looks like ours but carries another protocol
            // was made by someone else.
            if (rule_protocol(dump[i]) != kOwnedRouteProtocol) return err_foreign_policy_rules();
            if (std::ranges::find(owned_found, key) != owned_found.end()) return err_foreign_policy_rules();
            owned_found.push_back(key);
        } else {
            if (!is_default_rule(key)) return err_foreign_policy_rules();
            if (std::ranges::find(defaults_found, key) != defaults_found.end()) return err_foreign_policy_rules();
            defaults_found.push_back(key);
        }
    }
    // The local and main rules must exist in both families. The rule for table 253 is accepted but
    // not required, because IPv6 has none by default.
    for (const std::uint8_t family : {AF_INET, AF_INET6})
        for (const auto& [table, priority] : {std::pair{255u, 0u}, std::pair{254u, 32766u}})
            if (std::ranges::find(defaults_found, RuleKey{family, 0, 0, table, priority, std::nullopt}) ==
                defaults_found.end())
                return err_foreign_policy_rules();
    // Duplicates were refused above, so equal counts mean that all expected rules were found. With
    // 5 expected and one deleted by another program, 4 are found and the check fails.
    if (owned_found.size() != expected.size()) return err_foreign_policy_rules();
    return {};
}

std::optional<std::uint8_t> find_unused_table(const std::set<std::uint32_t>& used) {
    // The counter is wider than the 8-bit result, so it can step past the last table and end the
    // loop whatever that table's number is.
    for (unsigned table = kFirstPrivateTable; table <= kLastPrivateTable; ++table)
        if (!used.contains(table)) return static_cast<std::uint8_t>(table);
    return std::nullopt;
}

PolicyRoutingState& PolicyRoutingState::operator=(PolicyRoutingState&& other) {
    if (this != &other) {
        // The target may still own rules and routes in the kernel; overwriting its lists first
        // would leave them there with nobody to remove them.
        drop_policy_routing_state(*this);
        routes = std::move(other.routes);
        rules = std::move(other.rules);
        exclusions = std::move(other.exclusions);
        journal = std::move(other.journal);
        interface_index = other.interface_index;
        table = other.table;
        guardian_pidfd = other.guardian_pidfd;
        // Empty lists are what tells the destructor that there is nothing to undo. Clearing them
        // explicitly keeps the moved-from object from deleting what now belongs to this one.
        other.routes.clear();
        other.rules.clear();
    }
    return *this;
}

PolicyRoutingState::~PolicyRoutingState() {
    // Removal talks to the kernel and may rewrite the journal, so destroying an active state is
    // blocking work.
    drop_policy_routing_state(*this);
}

std::expected<PolicyRoutingState, ServiceError> install_policy_routes(std::shared_ptr<PolicyJournal> journal,
                                                                      std::uint32_t interface_index,
                                                                      const std::set<IpAddress>& exclusions) {
    auto socket = open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto rules = dump_policy_rules(*socket);
    if (!rules) return std::unexpected(std::move(rules.error()));
    // No rule of ours may exist yet, so remains of an earlier lifetime stop the installation here,
    // before anything has been changed.
    if (auto checked = check_policy_rules(*rules, {}); !checked) return std::unexpected(std::move(checked.error()));
    auto routes = dump_all_routes(*socket);
    if (!routes) return std::unexpected(std::move(routes.error()));
    std::set<std::uint32_t> used;
    for (const auto& route : *routes) {
        Attributes attributes;
        const auto& header = family_header<rtmsg>(route, attributes);
        // Both the header's number and the attribute's are marked as used. Noting a number too
        // many merely skips a table, while missing one could mix our routes with someone else's.
        used.insert(header.rtm_table);
        if (auto table = u32_attribute(attributes.get(RTA_TABLE))) used.insert(*table);
    }
    const auto table = find_unused_table(used);
    if (!table) return err_no_unused_policy_table();
    auto plan = plan_policy_routes(*table, interface_index, exclusions);
    if (!plan) return std::unexpected(std::move(plan.error()));

    // The fields are set before the journal is written because the record is built from them. A
    // crash after that write leaves a record that names the table, the interface and the relays.
    PolicyRoutingState state;
    state.exclusions = exclusions;
    state.journal = std::move(journal);
    state.interface_index = interface_index;
    state.table = *table;
    // From here on a failure drops the state, which removes what was added.
    if (auto written = write_policy_record(state); !written) return std::unexpected(std::move(written.error()));
    for (const auto& route : plan->routes) {
        if (auto added = add_route_object(*socket, route.message(RTM_NEWROUTE)); !added)
            return std::unexpected(std::move(added.error()));
        // Noted only after the kernel accepted it, so a failure on the third rule leaves 2 routes
        // and 2 rules in the state, and those are what its destructor removes.
        state.routes.push_back(route);
    }
    // The private table already holds its default routes when lookups are first sent there. Within
    // the plan the relay rules precede the catch-alls, so relays are exempt before general traffic
    // is redirected.
    for (const auto& rule : plan->rules) {
        if (auto added = add_route_object(*socket, rule.message(RTM_NEWRULE)); !added)
            return std::unexpected(std::move(added.error()));
        state.rules.push_back(rule);
    }
    if (auto verified = verify_policy_routes(state); !verified) return std::unexpected(std::move(verified.error()));
    return state;
}

Result write_policy_record(const PolicyRoutingState& state) {
    // A state without a journal succeeds without writing. Otherwise only the three fields below
    // change, and the DNS, tunnel and main route fields keep what others recorded.
    if (!state.journal) return {};
    return update_policy_journal(*state.journal, [&](NativePolicyRecord& record) {
        record.routing_table = state.table;
        record.interface_index = state.interface_index;
        record.relays.assign(state.exclusions.begin(), state.exclusions.end());
    });
}

Result verify_policy_routes(const PolicyRoutingState& state) {
    // A negative descriptor means that no guardian is attached, and its check is skipped.
    if (state.guardian_pidfd >= 0) {
        if (auto alive = check_route_guardian_alive(state.guardian_pidfd); !alive) return alive;
    }
    auto socket = open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto rules = dump_policy_rules(*socket);
    if (!rules) return std::unexpected(std::move(rules.error()));
    if (auto checked = check_policy_rules(*rules, state.rules); !checked) return checked;
    auto routes = routes_in_table(*socket, state.table);
    if (!routes) return std::unexpected(std::move(routes.error()));
    bool v4 = false;
    bool v6 = false;
    for (const auto& route : *routes) {
        const auto& header = *static_cast<const rtmsg*>(mnl_nlmsg_get_payload(&route.header()));
        // The prefix length is tested here because is_owned_route does not look at it.
        if (header.rtm_dst_len != 0 || !is_owned_route(route, state.interface_index))
            return route_failure(kPolicyRoutesChangedText);
        (header.rtm_family == AF_INET ? v4 : v6) = true;
    }
    // The count alone would accept two IPv4 routes and no IPv6 one, so both families must have
    // been seen as well.
    if (routes->size() != 2 || !v4 || !v6) return route_failure(kPolicyRoutesChangedText);
    return {};
}

Result remove_policy_routes(PolicyRoutingState& state) {
    // Also makes a second call, or one on a moved-from state, a success that touches neither the
    // kernel nor the journal.
    if (state.rules.empty() && state.routes.empty()) return {};
    auto socket = open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto rules = dump_policy_rules(*socket);
    if (!rules) return std::unexpected(std::move(rules.error()));
    const auto owned_rule = [&](const RuleKey& key) {
        return std::ranges::any_of(state.rules, [&](const OwnedRule& rule) { return rule.key() == key; });
    };
    // This pass only looks. A conflict found here or among the routes below returns before
    // anything is deleted, so the setup is not left half removed.
    for (const auto& rule : *rules) {
        auto key = classify_policy_rule(rule);
        Attributes attributes;
        const auto& header = family_header<fib_rule_hdr>(rule, attributes);
        if (!key) {
            // A rule that cannot be classified is foreign. It matters only when it points at our
            // table, because it would then be left pointing at a table we emptied.
            if (header.table == state.table) return err_conflicting_policy_ownership();
            continue;
        }
        const bool names_table = key->table == state.table;
        const bool ours = owned_rule(*key);
        // Two cases conflict: a rule that uses our table but is not in the state, and a rule with
        // one of our keys but another protocol.
        if ((names_table && !ours) || (ours && rule_protocol(rule) != kOwnedRouteProtocol))
            return err_conflicting_policy_ownership();
    }
    auto routes = routes_in_table(*socket, state.table);
    if (!routes) return std::unexpected(std::move(routes.error()));
    for (const auto& route : *routes)
        if (!is_owned_route(route, state.interface_index)) return err_conflicting_policy_ownership();

    // Dumped again so that the deletions go by the rules as they stand after the checks.
    rules = dump_policy_rules(*socket);
    if (!rules) return std::unexpected(std::move(rules.error()));
    bool left = false;
    // Goes backwards, so the catch-all rules disappear before the relay rules and a relay is not
    // routed into the private table in between.
    for (auto it = state.rules.rbegin(); it != state.rules.rend();) {
        const auto key = it->key();
        std::vector<const RouteMessage*> matches;
        for (const auto& rule : *rules)
            if (auto dumped = classify_policy_rule(rule); dumped && *dumped == key) matches.push_back(&rule);
        // A rule that is already gone counts as removed, which lets recovery work on an
        // installation that stopped halfway.
        bool drop = matches.empty();
        if (matches.size() == 1 && rule_protocol(*matches.front()) == kOwnedRouteProtocol) {
            if (auto deleted = delete_route_object(*socket, it->message(RTM_DELRULE)); !deleted) return deleted;
            drop = true;
        }
        if (drop) {
            // The base of the next reverse iterator points at the current element. From {A, B, C}
            // with `it` at C, erasing gives the end iterator, and its reverse is B, so the loop
            // goes on without skipping one.
            it = decltype(it)(state.rules.erase(std::next(it).base()));
        } else {
            left = true;
            ++it;
        }
    }
    // The routes stay as long as a rule could not be removed, since that rule may still send
    // traffic to this table.
    if (left) return err_conflicting_policy_ownership();
    while (!state.routes.empty()) {
        if (auto deleted = delete_route_object(*socket, state.routes.back().message(RTM_DELROUTE)); !deleted)
            return deleted;
        // Dropped one at a time after each deletion, so a failure leaves the state listing just
        // what remains for another attempt.
        state.routes.pop_back();
    }
    // Comes last, so a crash or failure before this point still finds the full record. Recovery
    // passes a state without a journal and deals with the file itself.
    if (state.journal) {
        auto cleared = update_policy_journal(*state.journal, [](NativePolicyRecord& record) {
            record.routing_table = 0;
            // The DNS steps still name the tunnel by this index.
            if (!record.dns_guard && !record.link_dns) record.interface_index = 0;
            record.relays.clear();
        });
        if (!cleared) return cleared;
    }
    return {};
}

void drop_policy_routing_state(PolicyRoutingState& state) {
    if (state.rules.empty() && state.routes.empty()) return;
    // Runs from the destructor, so a failure can only be logged, not returned.
    if (auto removed = remove_policy_routes(state); !removed) {
        KLOG_ERROR(kLogTarget, "Home policy cleanup failed; exact recovery journal retained",
                   platform::logging::field("error", errors::to_string(removed.error())));
        // What is left stays for the guardian or the next start.
        state.rules.clear();
        state.routes.clear();
    }
}

Result recover_policy_routes(const NativePolicyRecord& record) {
    if (record.routing_table == 0) return {};
    const std::set<IpAddress> exclusions(record.relays.begin(), record.relays.end());
    // The set drops repeats, so a difference in size reveals one: three relays with one listed
    // twice leave a set of two. The writer fills the list from a set, so repeats mean that the
    // record is not one it made.
    if (exclusions.size() != record.relays.size()) return route_failure(kInvalidPolicyRecordText);
    auto plan = plan_policy_routes(record.routing_table, record.interface_index, exclusions);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Has no journal, so the removal leaves the file alone; recover_recorded_changes deletes it
    // once all steps have succeeded.
    PolicyRoutingState state;
    state.routes = plan->routes;
    state.rules = plan->rules;
    state.exclusions = exclusions;
    state.interface_index = record.interface_index;
    state.table = record.routing_table;
    auto removed = remove_policy_routes(state);
    // Whatever is left is the journal's to keep; the state must not retry.
    state.rules.clear();
    state.routes.clear();
    return removed;
}

Result recover_recorded_changes(PolicyJournal& journal, const RecoverySteps& steps) {
    auto stored = read_policy_journal(journal.path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!stored->has_value()) return {};
    const auto& record = **stored;
    std::optional<ServiceError> first;
    using Step = std::function<Result(const NativePolicyRecord&)>;
    // A failed step does not stop the later ones: as much as possible is undone, and the first
    // error is reported. A recorded change without a step to undo it counts as a failure, which
    // keeps the journal.
    const auto run = [&](bool recorded, const Step& step) {
        if (!recorded) return;
        Result result = step ? step(record) : route_failure(kUnrecoverableRecordText);
        if (!result && !first) first = std::move(result.error());
    };
    // The tunnel goes last because the earlier steps still refer to its interface.
    run(record.link_dns, steps.link_dns);
    run(record.routing_table != 0, Step(recover_policy_routes));
    run(!record.routes.empty(), steps.main_routes);
    run(record.dns_guard, steps.dns_guard);
    run(!record.tunnel_name.empty(), steps.tunnel);
    if (first) return std::unexpected(std::move(*first));
    // Reached only when no step failed. The kept record is cleared after the file is gone, so a
    // failed removal leaves both in place.
    if (auto removed = remove_policy_journal(journal); !removed) return removed;
    const std::scoped_lock guard(*journal.record_lock);
    journal.record = {};
    return {};
}

Result remove_marked_policy_routing() {
    auto socket = open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto rules = dump_policy_rules(*socket);
    if (!rules) return std::unexpected(std::move(rules.error()));
    // Rules go before routes here too, so traffic is no longer sent to a private table when its
    // routes are removed. After a failure the sweep can simply be run again, since it goes by what
    // the kernel still lists.
    for (const auto& rule : *rules)
        if (is_marked_rule(rule))
            if (auto deleted = delete_route_object(*socket, as_deletion(rule, RTM_DELRULE)); !deleted) return deleted;
    auto routes = dump_all_routes(*socket);
    if (!routes) return std::unexpected(std::move(routes.error()));
    for (const auto& route : *routes)
        if (is_marked_route(route))
            if (auto deleted = delete_route_object(*socket, as_deletion(route, RTM_DELROUTE)); !deleted) return deleted;
    return {};
}

Result recover_policy_journal(const std::filesystem::path& folder, const RecoverySteps& steps) {
    // Holds the lifetime lock until this function returns. A caller that goes on to install must
    // open the journal again.
    auto journal = open_policy_journal(folder);
    if (!journal) return std::unexpected(std::move(journal.error()));
    auto recovered = recover_recorded_changes(*journal, steps);
    // The sweep needs both a callback and an unusable record. Other failures, such as a read error
    // or a step that did not succeed, go back to the caller with the journal still in place.
    if (recovered || !steps.untrusted_journal || !untrusted_record(recovered.error())) return recovered;
    // The lock is ours, so no Home policy lifetime of this namespace is
    // active: whatever carries the service's marks was left by a dead one.
    // Removed first, so that a failure keeps the journal for the next try.
    if (auto swept = steps.untrusted_journal(); !swept) return swept;
    // Moves the file out of the way and keeps its contents, so the next start finds no journal
    // while the old one can still be examined.
    auto kept = set_journal_aside(*journal);
    if (!kept) return std::unexpected(std::move(kept.error()));
    KLOG_WARN(kLogTarget,
              "Home policy recovery journal could not be trusted; it was set aside and the service's own network "
              "changes were removed by their marks",
              platform::logging::field("journal", journal->path.string()),
              platform::logging::field("kept_as", kept->string()),
              platform::logging::field("error", errors::to_string(recovered.error())));
    const std::scoped_lock guard(*journal->record_lock);
    journal->record = {};
    return {};
}

Result check_policy_routing_preflight() {
    auto socket = open_route_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto rules = dump_policy_rules(*socket);
    if (!rules) return std::unexpected(std::move(rules.error()));
    // With no rules expected, only the kernel's defaults pass.
    return check_policy_rules(*rules, {});
}

Result recover_and_check_policy_routing(const std::filesystem::path& folder, const RecoverySteps& steps) {
    // Recovery has to come first: rules left by a crashed lifetime would make the check below
    // fail.
    if (auto recovered = recover_policy_journal(folder, steps); !recovered) return recovered;
    return check_policy_routing_preflight();
}

Result install_policy_routes_worker(NativeRouteLease& lease, std::shared_ptr<PolicyJournal> journal,
                                    std::uint32_t interface_index, const std::set<IpAddress>& exclusions) {
    const std::scoped_lock guard(lease.mutex);
    // If the lease already holds an active state, its rules are in the kernel and the installation
    // refuses them, so a second install fails and the first stays as it was.
    auto state = install_policy_routes(std::move(journal), interface_index, exclusions);
    if (!state) return std::unexpected(std::move(state.error()));
    lease.state = std::move(*state);
    return {};
}

Result verify_policy_routes_worker(NativeRouteLease& lease) {
    const std::scoped_lock guard(lease.mutex);
    if (!lease.state) return route_failure(kPolicyRoutesNotActiveText);
    return verify_policy_routes(*lease.state);
}

Result remove_policy_routes_worker(NativeRouteLease& lease) {
    const std::scoped_lock guard(lease.mutex);
    if (!lease.state) return {};
    // The state leaves the lease before the removal, so the lease is empty whatever the result.
    // After a failure the local state still lists what remains, and its destructor tries once more
    // and logs if that fails too.
    auto state = std::move(*lease.state);
    lease.state.reset();
    return remove_policy_routes(state);
}

}  // namespace korvane::mesh_vpn::native_home::linux
