// The observation of a query a Home host answers itself: the single
// question of a valid strict Home DNS query goes to the client's DNS
// observer as a question-only record; every other case (a closed observer,
// a query that fails the strict checks, a message that is not a query with
// exactly one question) does nothing. Synchronous and silent; the answer to
// the client does not depend on it. `check_home_dns_tcp_query` is the same
// report for a query that failed locally: flagged as failed with its
// failure class.
#pragma once

#include <cstdint>
#include <span>

#include "mesh_vpn/dns/dns_message.hpp"
#include "platform/runtime/cancellation.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

// The question-only kind of the observer's record: the question, a response
// code, a failure kind and a flag. A flagged record is a failed query of
// that kind (without a response code), an unflagged one a plain answer
// with that code.
struct HomeDnsQuestionObservation {
    dns::DnsQuestionKey question;
    std::uint16_t response_code = 0;
    std::uint8_t failure_kind = 1;
    bool flag = false;

    friend bool operator==(const HomeDnsQuestionObservation&, const HomeDnsQuestionObservation&) = default;
};

// What this step needs of a client's DNS observer: the token fired when the
// observer closes, and the submission of a record (which closes the
// observer itself when its queue has no room; its answer is not needed
// here).
class HomeDnsQueryObserver {
public:
    virtual ~HomeDnsQueryObserver() = default;
    virtual const platform::runtime::CancellationToken& closed() const = 0;
    virtual bool observe_home_dns_flow(HomeDnsQuestionObservation observation) = 0;
};

// Code 0, kind 1 and `flag`.
void observe_home_dns_query(HomeDnsQueryObserver& observer, std::span<const std::uint8_t> query, bool flag);

// Code 0, kind `failure_class` (0 time-out, 1 transport, 2 protocol), flagged.
void check_home_dns_tcp_query(HomeDnsQueryObserver& observer, std::span<const std::uint8_t> query,
                              std::uint8_t failure_class);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
