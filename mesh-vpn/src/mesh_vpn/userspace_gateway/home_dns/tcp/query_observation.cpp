/*
 * Both entry points share one helper, which validates a query before parsing it, and differ only
 * in the kind and flag they record.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/query_observation.hpp"

#include <optional>

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

namespace {

void report_question(HomeDnsQueryObserver& observer, std::span<const std::uint8_t> query, std::uint8_t kind,
                     bool flag) {
    // Comes first, so a closed observer costs no parsing.
    if (observer.closed().is_cancelled()) return;
    if (!dns::validate_strict_home_dns_query(query)) return;
    std::optional<dns::DnsQuestionKey> question = dns::parse_dns_message_single_question(query, false);
    if (!question) return;
    observer.observe_home_dns_flow(HomeDnsQuestionObservation{*question, 0, kind, flag});
}

}  // namespace

void observe_home_dns_query(HomeDnsQueryObserver& observer, std::span<const std::uint8_t> query, bool flag) {
    report_question(observer, query, 1, flag);
}

void check_home_dns_tcp_query(HomeDnsQueryObserver& observer, std::span<const std::uint8_t> query,
                              std::uint8_t failure_class) {
    // The flag is fixed to true; class 1 gives the same record as `observe_home_dns_query` with
    // its flag set.
    report_question(observer, query, failure_class, true);
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
