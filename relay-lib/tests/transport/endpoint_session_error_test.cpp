#include "relay/transport/endpoint_session_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::relay;
using transport::EndpointSessionError;
using E = EndpointSessionError;
using Establishment = session::SessionEstablishmentError;
using session::SessionEnvelopeError;

TEST(EndpointSessionError, Texts) {
    const struct {
        EndpointSessionError error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {{E::OwnerMismatch{}}, "Endpoint session owner does not match the packet owner", "OwnerMismatch"},
        {{E::InvalidEndpointRole{}}, "Endpoint session has an invalid role", "InvalidEndpointRole"},
        {{E::RecipientMismatch{}}, "Endpoint session recipient does not match the route target", "RecipientMismatch"},
        {{E::Route{"no verified circuit"}},
         "Session route construction failed: no verified circuit",
         R"(Route("no verified circuit"))"},
        {{E::Authentication{Establishment::Kind::Expired}}, "Session has expired", "Authentication(Expired)"},
        {{E::Envelope{{SessionEnvelopeError::EnvelopeTooLarge{70000, 65536}}}},
         "Session envelope exceeds the receive limit: 70000 > 65536",
         "Envelope(EnvelopeTooLarge { actual: 70000, limit: 65536 })"},
        {{E::Producer{pow::PowProducerError::capacity_exhausted()}},
         "proof-of-work producer capacity exhausted",
         "Producer(CapacityExhausted)"},
        {{E::Producer{pow::PowProducerError::packaging("too big")}},
         "proof-of-work packet packaging failed: too big",
         R"(Producer(Packaging("too big")))"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

}  // namespace
