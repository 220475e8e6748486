// The observation of a query a Home host answers itself: the single
// question of a valid strict Home DNS query goes to the client's DNS
// observer as a question-only record; every other case (a closed observer,
// a query that fails the strict checks, a message that is not a query with
// exactly one question) does nothing. Synchronous and silent; the answer to
// the client does not depend on it.
#pragma once

#include <cstdint>
#include <span>

#include "mesh_vpn/dns/dns_message.hpp"
#include "platform/runtime/cancellation.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

// The question-only kind of the observer's record: the question, a response
// code of 0, a failure kind of 1 and the caller's flag, passed through.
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

void observe_home_dns_query(HomeDnsQueryObserver& observer, std::span<const std::uint8_t> query, bool flag);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
